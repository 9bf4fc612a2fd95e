#!/bin/sh
# Builds everything once more with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build tree of its own, and runs the whole
# test suite there. Any report of either, from any process, fails the run.
set -eu
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${BUILD_DIR:-build-sanitize}
cmake -S . -B "$build" -DZV_SANITIZE=ON -DZV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
chmod 1777 "$reports"  # the lab's tests run once more as an ordinary user
# Reports go to files, so that one from a process whose status no test reads still fails the run.
export ASAN_OPTIONS="log_path=$reports/asan"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
# This lab test loses a race between a stopping lab service and the next
# start when the leak check slows the stopping processes' exit; it and the
# ordinary user's run of the lab tests, which holds it, run without that check.
slow_exit='^(StoreFaults\.UnreadableStoreIsToldApartFromAnUnknownRouter|LabTestsAsOrdinaryUser)$'
# The router's shell limits its address space before it is done allocating,
# which a sanitized process cannot (its shadow memory already passes any
# limit): commands these tests send fail there with "Failed to mmap".
# They run in the other build alone, until the lab allocates first.
no_limit='^(RouterSettings\.ChangeAndReadBack|Isolation\.NothingOfTheHostButItsPrograms)$'
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -E "$slow_exit|$no_limit") || status=$?
(cd "$build" && ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" ctest --output-on-failure -R "$slow_exit") || status=$?
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "sanitizer report $report:" >&2
    cat "$report" >&2
    status=1
done
exit "$status"
