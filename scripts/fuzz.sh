#!/bin/sh
# Runs every fuzz target for a while (default 60 seconds each), from the
# corpus in fuzz/corpus/, and prints how many inputs each one tried. The
# corpus itself is left as it is; what a target finds goes to a scratch
# directory, and an input that breaks a property is kept in the build tree.
# Usage: scripts/fuzz.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -DZV_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
total=0
for program in "$build"/fuzz/fuzz_*; do
    target=${program##*/fuzz_}
    mkdir "$work/$target"
    if "$program" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz/$target-" \
        "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
        result=ok
    else
        result=FAILED
        failed=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    total=$((total + ${runs:-0}))
    printf '%-14s %12s executions in %ss  %s\n' "$target" "${runs:-?}" "$seconds" "$result"
    [ "$result" = ok ] || tail -n 30 "$work/$target.log" >&2
done
printf '%-14s %12s executions\n' total "$total"
exit "$failed"
