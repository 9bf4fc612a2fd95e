#!/bin/sh
# Runs the dashboard's test once more as an ordinary user (nobody), when the
# suite runs as root: the dashboard of a lab owned by an ordinary user, and
# Chromium with its sandbox. Its files go to a private folder of its own.
# Arguments: the test, and the build tree.
set -eu
test_script=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "the suite runs as an ordinary user already"
    exit 77
fi
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$build/bin/zvlab"; then
    echo "nobody cannot reach $build/bin/zvlab: the dashboard's test runs as root alone"
    exit 77
fi
work=$(mktemp -d -p /tmp)
trap 'rm -rf "$work"' EXIT
chown 65534:65534 "$work"
cd "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" TMPDIR="$work" \
    /usr/bin/python3 "$test_script" "$build" "$work/screenshots"
