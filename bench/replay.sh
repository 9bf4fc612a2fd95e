#!/bin/sh
# The cost of a request to a replayed router (zvlab add --replay), next to
# a lookup, which the stand-in library answers from the records snapshot
# with no request to the service: both in turns (A B A B ...), the median
# of the pairs' ratios, with the target and the load beside it.
# Usage: bench/replay.sh [runs]   (default 400; bench/run.sh calls it)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-400}

cmake -S . -B build >/dev/null
cmake --build build -j4 >/dev/null
measure=build/bench/zv_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

export ZV_LAB_DIR="$work/lab"
build/bin/zvlab create >/dev/null
build/bin/zvlab add 7 >/dev/null
trap 'build/bin/zvlab service stop >/dev/null 2>&1; rm -rf "$work"' EXIT
# A recording of router 7 answering a few requests, replayed as router 8.
build/bin/zvlab record start 7 --to "$work/seven.jsonl" >/dev/null
for command in true 'uname -n' 'cat /etc/hostname'; do build/bin/zv_remote 7 "$command" >/dev/null; done
build/bin/zvlab record stop 7
build/bin/zvlab add 8 --replay "$work/seven.jsonl" >/dev/null
build/bin/zv_remote 8 true >/dev/null  # the recording is read with the first request

echo "A request to a replayed router:"
$measure -p "$runs" build/bin/zv_remoteinfo -p 8 ::: build/bin/zv_remote 8 true | {
    read -r ref_us _ _
    read -r us _ ratio
    printf '%-38s %6d us  vs %-30s %6d us  x%-5s (target: %s)  load %s\n' "zv_remote 8 true (replayed)" "$us" \
        "zv_remoteinfo -p 8 (a lookup)" "$ref_us" "$ratio" "at most x1.10" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
