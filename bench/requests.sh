#!/bin/sh
# The cost of a request through the lab, next to what it cannot do with
# less: each row runs the call and its reference in turns (A B A B ...) and
# prints the median of the pairs' ratios, which the machine's load moves
# least, with the target and the load (1, 5 and 15 minutes) beside it.
# Usage: bench/requests.sh [runs]   (default 400; bench/run.sh calls it)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-400}

cmake -S . -B build >/dev/null
cmake --build build -j4 >/dev/null
. bench/lib.sh
measure=build/bench/zv_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

export ZV_LAB_DIR="$work/lab"
build/bin/zvlab create >/dev/null
for id in $(seq 7 21); do build/bin/zvlab add "$id" >/dev/null; done
build/bin/zvlab sim 7 1 8944 2400 555 1234 5678 90 >/dev/null
build/bin/zvlab product 7 XR-500 >/dev/null
build/bin/zvlab settings 7 lan ip=192.168.1.1 >/dev/null
trap 'build/bin/zvlab service stop >/dev/null 2>&1; rm -rf "$work"' EXIT
for id in $(seq 7 21); do build/bin/zv_remote "$id" true >/dev/null; done  # the service and the routers run from here on

load() { cut -d' ' -f1-3 /proc/loadavg; }
# One line a call: its median, the reference's, the median ratio, the target.
rows() {  # reference label, then "label|target" per call; the figures on stdin
    reference=$1
    shift
    read -r ref_us _ _
    for call in "$@"; do
        read -r us _ ratio
        printf '%-38s %6d us  vs %-30s %6d us  x%-5s (target: %s)  load %s\n' "${call%%|*}" "$us" "$reference" \
            "$ref_us" "$ratio" "${call#*|}" "$(load)"
    done
}

echo "One request, on running simulated routers:"
# shellcheck disable=SC2046
$measure -p "$runs" $(bare_sandbox 7) ::: build/bin/zv_remote 7 true |
    rows "bare bwrap ... sh -c true" "zv_remote 7 true|at most x0.30"
$measure -p "$runs" build/bench/zv_floor_pair ::: build/bin/zv_remote 7 true |
    rows "floor pair (C+lib, sh -c true)" "zv_remote 7 true|at most x1.25"
$measure -p "$runs" build/bench/zv_floor_dynamic ::: build/bin/zv_remoteinfo -p 7 ::: build/bin/zv_sim 7 ::: \
    build/bin/zv_checkproduct 7 |
    rows "C program, one shared library" "zv_remoteinfo -p 7|at most x1.15" "zv_sim 7|at most x1.15" \
        "zv_checkproduct 7|at most x1.15"
$measure -p "$runs" build/bin/zv_remote 7 true ::: build/bin/zv_status 7 ppp ::: \
    build/bin/zv_paraminfo -f lan -p ip 7 |
    rows "zv_remote 7 true" "zv_status 7 ppp|at most x1.30" "zv_paraminfo -f lan -p ip 7|at most x1.30"

# Throughput, as pairs of runs too: the median of three pairs' ratios.
each_router() {  # 15 loops of 200 zv_remote <id> 'echo ok', router 7 + the loop's number
    began=$(date +%s%N)
    for id in $(seq 7 21); do
        (i=0; while [ $i -lt 200 ]; do build/bin/zv_remote "$id" 'echo ok' >/dev/null; i=$((i + 1)); done) &
    done
    wait
    ended=$(date +%s%N)
    echo $((15 * 200 * 1000000000 / (ended - began)))
}
throughput() {  # label, reference label, target, then the two commands that print requests/s
    ratios=""
    for _ in 1 2 3; do
        ref=$(eval "$5")
        got=$(eval "$4")
        ratios="$ratios $(awk "BEGIN { printf \"%.3f\", $got / $ref }")"
    done
    # shellcheck disable=SC2086
    ratio=$(printf '%s\n' $ratios | sort -n | sed -n 2p)
    printf '%-38s %6d/s  vs %-30s %6d/s  x%-5s (target: %s)  load %s\n' "$1" "$got" "$2" "$ref" "$ratio" "$3" "$(load)"
}
throughput "15x200 zv_remote <id> 'echo ok'" "15 loops of sh -c 'echo ok'" "at least x0.45" each_router \
    "loops 200 sh -c 'echo ok'"

echo
echo "A request to a replayed router, next to a lookup (the records snapshot, no request of the service):"
# A recording of router 7 answering a few requests, replayed as router 25.
build/bin/zvlab record start 7 --to "$work/seven.jsonl" >/dev/null
for command in true 'uname -n' 'cat /etc/hostname'; do build/bin/zv_remote 7 "$command" >/dev/null; done
build/bin/zvlab record stop 7
build/bin/zvlab add 25 --replay "$work/seven.jsonl" >/dev/null
build/bin/zv_remote 25 true >/dev/null # the service reads the recording with the first request
$measure -p "$runs" build/bin/zv_remoteinfo -p 25 ::: build/bin/zv_remote 25 true |
    rows "zv_remoteinfo -p 25" "zv_remote 25 true (replayed)|at most x1.10"

echo
echo "The lab command:"
$measure -p "$((runs / 4 > 20 ? runs / 4 : 20))" build/bin/zvlab --version ::: build/bin/zvlab list ::: \
    build/bin/zvlab add 30 ::: build/bin/zvlab remove 30 |
    rows "zvlab --version" "zvlab list|print" "zvlab add 30|print" "zvlab remove 30|print"

echo
echo "A real router over SSH: a real sshd of the bench's own on loopback, reached with one key"
echo "by zv_remote (the lab service's sessions) and by OpenSSH's ssh over a ControlMaster:"
start_sshd
trap 'build/bin/zvlab service stop >/dev/null 2>&1; kill -9 -$ssh_group 2>/dev/null; rm -rf "$work"' EXIT
# The service takes the lab owner's keys from its HOME: this one's, for the bench.
build/bin/zvlab service stop >/dev/null
export HOME="$work/home"
printf 'unused\n' | build/bin/zvlab add 40 --real --address 127.0.0.1 --port "$ssh_port" --user router \
    --password-stdin >/dev/null
# shellcheck disable=SC2086
ssh $ssh_opts -o ControlMaster=yes -o ControlPath="$work/cm" -o ControlPersist=600 -fN router@127.0.0.1
build/bin/zv_remote 40 true >/dev/null
throughput "15x200 zv_remote 40 'echo ok'" "ssh over ControlMaster" "at least x1.00" \
    "loops 200 build/bin/zv_remote 40 'echo ok'" \
    "loops 200 ssh $ssh_opts -o ControlPath=$work/cm router@127.0.0.1 'echo ok'"
# shellcheck disable=SC2086
ssh $ssh_opts -o ControlPath="$work/cm" -O exit router@127.0.0.1 2>/dev/null
