#!/bin/sh
# Runs the lab's tests once more as an ordinary user (nobody), when the
# suite runs as root: the routers must be as isolated, and ping must work,
# for a lab of either. Ports below 1024 are root's, so the web interface's
# tests stay with the root run.
set -eu
tests=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "the suite runs as an ordinary user already"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown 65534:65534 "$work"
cd "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" TMPDIR="$work" "$tests" --gtest_filter='-Web.*'
