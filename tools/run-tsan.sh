#!/usr/bin/env bash
# The nightly race run: builds the host-tsan preset (ThreadSanitizer) and runs the system
# tests and the drivers' suites on the free schedule (every sim thread runs in parallel,
# as processors do: under the baton one thread at a time runs and the sanitizer sees no
# race). Any sanitizer report fails the run (halt_on_error); suppressions may name only
# third-party and system libraries (tools/tsan.supp). Ends with "N passed, M failed".
#
#   tools/run-tsan.sh                 # every suite below
#   tools/run-tsan.sh kwsystem_tests  # some of them
#   RUNS=3 tools/run-tsan.sh          # each suite three times (the free schedule varies)
#
# Too slow for the test command on two cores: see docs/architecture.md ("Races").
set -u
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
runs=${RUNS:-1}
passed=0
failed=0
log=build/test-logs/tsan
mkdir -p "$log"

count() {  # count <name> <ok>
    if [[ $2 == 1 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

# name:binary (relative to build/host-tsan)
all=(
    kwsystem_tests:tests/system/kwsystem_tests
    kwsystem_race_tests:tests/system/kwsystem_race_tests
    kwubus36_tests:drivers/kwubus/kwubus36_tests
    kwuser36_tests:drivers/kwuvcp/kwuser36_tests
    kwenum36_tests:drivers/kwenum/kwenum36_tests
)
suites=()
if [[ $# -gt 0 ]]; then
    for want in "$@"; do
        found=0
        for s in "${all[@]}"; do [[ ${s%%:*} == "$want" ]] && suites+=("$s") && found=1; done
        [[ $found == 1 ]] || { echo "no suite named $want"; exit 2; }
    done
else
    suites=("${all[@]}")
fi

printf '\n== build host-tsan\n'
targets=()
for s in "${suites[@]}"; do targets+=("${s%%:*}"); done
start=$SECONDS
if cmake --preset host-tsan >"$log/configure.txt" 2>&1 &&
   nice cmake --build --preset host-tsan -j "$jobs" --target "${targets[@]}" >"$log/build.txt" 2>&1; then
    count "build host-tsan" 1
else
    tail -n 40 "$log/configure.txt" "$log/build.txt"
    count "build host-tsan" 0
    printf '\n%d passed, %d failed\n' "$passed" "$failed"
    exit 1
fi
echo "built in $((SECONDS - start)) s"

export KWSIM_SCHED=free
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/tools/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
for s in "${suites[@]}"; do
    name=${s%%:*}
    bin=build/host-tsan/${s#*:}
    for ((r = 1; r <= runs; r++)); do
        label=$name
        [[ $runs -gt 1 ]] && label="$name, run $r"
        printf '\n== %s\n' "$label"
        out="$log/$name-$r.txt"
        start=$SECONDS
        if "$bin" >"$out" 2>&1 && ! grep -q "WARNING: ThreadSanitizer" "$out"; then
            echo "$(grep -E '^\[  PASSED  \]' "$out" | tail -n 1) in $((SECONDS - start)) s"
            count "$label" 1
        else
            grep -E -A40 "WARNING: ThreadSanitizer" "$out" | head -n 80
            grep -E "^\[  FAILED  \]|\[kwsim\]" "$out" | head -n 20
            echo "(in $((SECONDS - start)) s; the whole output: $out)"
            count "$label" 0
        fi
    done
done

printf '\n%d passed, %d failed\n' "$passed" "$failed"
[[ $failed -eq 0 ]]
