#!/usr/bin/env bash
# The fault sweeps with every case (the test command runs a stride of them): every
# allocation of the whole sequence failing in turn, the adapter pulled at every boundary,
# every USB fault at every transfer. Hours on two cores; run it overnight.
#   tools/run-sweeps.sh [host|host-asan] [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-host}
filter=${2:-*}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target kwsweep_tests KwUBus36 KwUSer36 KwEnum36
KWSWEEP_STRIDE=1 "build/$preset/tests/system/kwsweep_tests" --gtest_filter="$filter"
