#!/usr/bin/env bash
# Runs one libFuzzer target of the fuzz preset for a bounded time:
#
#   tools/fuzz.sh --list                 the targets
#   tools/fuzz.sh TARGET SECONDS [ARGS]  run TARGET for SECONDS (ARGS go to libFuzzer)
#
# Build first: cmake --preset fuzz && cmake --build --preset fuzz. The run starts from a
# copy of fuzz/corpus/TARGET (the repository is never written) and, when present, the
# corpus an earlier run grew in build/fuzz/corpus/TARGET, which keeps what this run adds;
# fuzz/TARGET.dict is the dictionary when there is one. A crash, a failed check, a leak,
# a timeout (60 s for one input) or running out of memory is a finding: the input is kept
# in build/fuzz/findings/TARGET/ and the exit status is non-zero. The last lines show the
# inputs run (#N DONE) and libFuzzer's final statistics.
set -u
cd "$(dirname "$0")/.."
bin=build/fuzz/fuzz
targets=(kwenum_parse inf scenario bulkin portrequests usermode)
if [[ ${1:-} == --list ]]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
if [[ $# -lt 2 ]]; then
    echo "usage: tools/fuzz.sh --list | TARGET SECONDS [libFuzzer arguments]" >&2
    exit 2
fi
target=$1 seconds=$2
shift 2
exe=$bin/fuzz_$target
[[ -x $exe ]] || { echo "no $exe: build the fuzz preset first" >&2; exit 2; }
[[ -d fuzz/corpus/$target ]] || { echo "no seeds in fuzz/corpus/$target" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "fuzz/corpus/$target" "$work/seeds"
grown=build/fuzz/corpus/$target
findings=build/fuzz/findings/$target
mkdir -p "$grown" "$findings"
dict=()
[[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
nice "$exe" "$grown" "$work/seeds" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$@"
