#!/bin/sh
# Debian's package checker finds nothing at its default level in either
# package: every error and warning is fixed, or overridden in the package
# with its reason.
# Arguments: the directory that holds zarvel-lab_*.deb and zarvel-tools_*.deb.
set -eu
packages=$1
command -v lintian >/dev/null || { echo "skipped: lintian is not installed (scripts/deps.sh test installs it)"; exit 77; }
status=0
# lintian's note that it runs as root is not about the packages.
found=$(lintian --fail-on error,warning "$packages"/zarvel-lab_*.deb "$packages"/zarvel-tools_*.deb 2>&1) || status=$?
found=$(printf '%s\n' "$found" | grep -v '^running with root privileges is not recommended!$' || true)
if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    echo "FAIL: lintian (status $status):" >&2
    printf '%s\n' "$found" >&2
    exit 1
fi
echo "lintian: both packages clean"
