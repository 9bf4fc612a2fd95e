#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite;
# the summary names each test that was skipped, and why.
set -eu
cd "$(dirname "$0")/.."

scripts/deps.sh test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DZV_WERROR=ON -DZV_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
summary=$(mktemp)
trap 'rm -f "$summary" "$summary.status"' EXIT
(ctest --output-on-failure -j"$(nproc)" || echo "$?" >"$summary.status") | tee "$summary"
status=$(cat "$summary.status" 2>/dev/null || echo 0)
[ "$(tail -c 1 "$summary" | od -An -c | tr -d ' ')" = '\n' ] || echo
# The reason of a skip is in the test's output: a script's "skipped: ..."
# line, or the line after GoogleTest's "Skipped".
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary" | while read -r name; do
    reason=$(awk -v name="$name" '
        $2 == "Test:" && $3 == name { inside = 1; next }
        !inside { next }
        /^<end of output>$/ { exit }
        after { print; exit }
        /: Skipped$/ { after = 1; next }
        /^skipped: / { sub(/^skipped: /, ""); print; exit }
    ' Testing/Temporary/LastTest.log)
    echo "skipped $name: ${reason:-no reason given}"
done
exit "$status"
