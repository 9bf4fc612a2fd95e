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
# Each file is named after its program as well as its process: a report cut
# short before its first line (its process ended while it opened the file)
# still says whose it was.
export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1"
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)") || status=$?
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    # An empty one fails the run too: what it was to say is lost, not absent.
    # Its time finds the tests that ran then (Testing/Temporary/LastTest.log).
    if [ -s "$report" ]; then
        echo "sanitizer report $report:" >&2
        cat "$report" >&2
    else
        echo "sanitizer report $report: empty, made at $(date -u -r "$report" +%H:%M:%S.%N)" >&2
    fi
    status=1
done
exit "$status"
