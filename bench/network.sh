#!/bin/sh
# Measures the simulated lab as a network: a lab of many routers with their
# interfaces and a LAN among them (the time they take to start, one after
# another, and 15 at once as the service starts them by itself; the memory
# each takes; whether every one answers and reaches the others; a request
# with all of them up next to one with one up); the round trip between two linked routers next to the host's
# loopback; and each impairment as set against what it measures. Each
# figure comes with the machine's load: the machine is shared.
# Usage: bench/network.sh [runs [routers]]   (default 400 and 250; run.sh calls it)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-400}
count=${2:-250}

cmake -S . -B build >/dev/null
cmake --build build -j4 >/dev/null
PATH="$PWD/build/bin:$PATH"
measure=build/bench/zv_measure
work=$(mktemp -d)
big="$work/big"    # the lab of $count routers
small="$work/small"  # one router up, and two linked ones
trap 'ZV_LAB_DIR="$big" zvlab service stop; ZV_LAB_DIR="$small" zvlab service stop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

load() { echo "(load $(cut -d ' ' -f 1-3 /proc/loadavg))"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
in_big() { ZV_LAB_DIR="$big" "$@"; }
lan_address() { echo "10.80.$(($1 / 256)).$(($1 % 256))"; }

echo "A lab of $count simulated routers, each with eth0 on one LAN (10.80.0.0/16) besides its"
echo "management interface; the LAN is a bridge of the bench's own in the control host (zvlab run),"
echo "joining the control host's end of every router's eth0, as the lab's links join two at a time:"
in_big zvlab create >/dev/null
for id in $(seq "$count"); do
    in_big zvlab add "$id" >/dev/null
    in_big zvlab interface "$id" 1 eth0 "$(lan_address "$id")/16" lan >/dev/null
done
# v<id>-1 is the control host's end of the interface of router <id>'s record of type 1.
seq "$count" | awk '{ print "link set v" $1 "-1 master lan0" }' >"$work/lan"
join_lan() {  # prints the ms it took
    began=$(now_ms)
    in_big zvlab run -- sh -c '/usr/sbin/ip link add lan0 type bridge && /usr/sbin/ip link set lan0 up && /usr/sbin/ip -batch "$1"' sh "$work/lan"
    echo $(($(now_ms) - began))
}

# What the routers answer: each its own request, the control host's ping on
# the management network, and pings on the LAN: from each router to the next
# one, and from router 1 to every other.
check() {
    answered=$(seq "$count" | ZV_LAB_DIR="$big" xargs -P 15 -n 1 sh -c 'zv_remote "$1" true >/dev/null && echo' sh | wc -l)
    pinged=$(in_big zvlab run -- sh -c 'for id in $(seq "$1"); do
        ping -c 1 -W 1 "127.42.$((id / 256)).$((id % 256))" >/dev/null && echo; done' sh "$count" | wc -l)
    next=$(seq "$count" | ZV_LAB_DIR="$big" xargs -P 15 -n 1 sh -c 'n=$(($1 % $2 + 1))
        zv_remote "$1" "ping -c 2 -i 0.2 -W 2 10.80.$((n / 256)).$((n % 256))" >/dev/null && echo' sh "$count" | wc -l)
    all=$(in_big zv_remote 1 "for n in \$(seq 2 $count); do
        ping -c 2 -i 0.2 -W 2 10.80.\$((n / 256)).\$((n % 256)) >/dev/null && echo; done | wc -l")
    echo "  answering requests $answered of $count; answering the control host's ping $pinged of $count;"
    echo "  reaching the next router on the LAN $next of $count; router 1 reaching the others $all of $((count - 1)) $(load)"
}

# The memory the system has taken, in KiB, as /proc/meminfo has it.
kernel_kib() { awk '/^(Slab|Percpu|KernelStack|PageTables):/ { k += $2 } END { print k }' /proc/meminfo; }
available_kib() { awk '/^MemAvailable:/ { print $2 }' /proc/meminfo; }
# Each process of a router: zvrouter (the service's child) and what runs beneath it.
router_pids() {  # of the service $service
    ps -e -o pid= -o ppid= -o comm= | awk -v service="$service" '
        { parent[$1] = $2; name[$1] = $3 }
        END { for (p in parent) for (q = p; q in parent; q = parent[q])
                  if (parent[q] == service) { if (name[q] == "zvrouter") print p; break } }'
}
memory() {  # kernel and available KiB before the routers started
    processes=$(router_pids | wc -l)
    # Only where this user may read them: a router's init is not dumpable.
    pss=$(router_pids | while read -r pid; do cat "/proc/$pid/smaps_rollup" 2>/dev/null; done |
        awk '/^Pss:/ { k += $2; n++ } END { print k + 0, n + 0 }')
    # The cgroup of each router (v1's memory controller, or v2), by its init's entry.
    cgroup=$(router_pids | while read -r pid; do cat "/proc/$pid/cgroup" 2>/dev/null; done |
        awk -F: '$2 == "memory" && $3 ~ /zarvel-router/ { print "/sys/fs/cgroup/memory" $3 "/memory.usage_in_bytes" }
                 $1 == "0" && $3 ~ /zarvel-router/ { print "/sys/fs/cgroup" $3 "/memory.current" }' | sort -u |
        xargs -r cat 2>/dev/null | awk '{ k += $1 / 1024; n++ } END { print n ? int(k) " " n : "" }')
    echo "memory per router: $(if [ "${pss#* }" -eq "$processes" ]; then echo "$((${pss% *} / count)) KiB PSS of its processes"
        else echo "PSS readable for ${pss#* } of its $processes processes"; fi)," \
        "$([ -n "$cgroup" ] && echo "$((${cgroup% *} / ${cgroup#* })) KiB in its cgroup (${cgroup#* } cgroups)" ||
            echo "no cgroup of its own")," \
        "$((($(kernel_kib) - $1) / count)) KiB of the kernel's (slab, per-cpu, stacks, page tables)," \
        "MemAvailable down by $((($2 - $(available_kib)) / count)) KiB a router $(load)"
}

# Held stopped, so that the service starts none of them by itself before they are timed.
seq "$count" | ZV_LAB_DIR="$big" xargs -P 15 -n 1 zvlab stop >/dev/null
kernel_before=$(kernel_kib)
available_before=$(available_kib)
began=$(now_ms)
for id in $(seq "$count"); do in_big zvlab start "$id" >/dev/null; done
took=$(($(now_ms) - began))
lan_ms=$(join_lan)
echo "one after another: $count routers started in $took ms ($((took / count)) ms a router), the LAN joined in $lan_ms ms $(load)"
service=$(in_big zvlab service status | sed -n 's/.*: pid \([0-9]*\),.*/\1/p')
memory "$kernel_before" "$available_before"
echo "the service holds $(find "/proc/$service/fd" -mindepth 1 | wc -l) descriptors; the routers hold" \
    "$(router_pids | while read -r pid; do find "/proc/$pid/fd" -lname 'anon_inode:inotify' 2>/dev/null; done | wc -l)" \
    "inotify instances"
check
began=$(now_ms)
in_big zvlab service stop
echo "the service stopped with every router in $(($(now_ms) - began)) ms $(load)"
# The service starts them by itself as it starts, 15 at once.
began=$(now_ms)
in_big zvlab service start >/dev/null
for _ in $(seq 6000); do
    [ "$(in_big zvlab service status | grep -c ': up$')" -ge "$count" ] && break
    sleep 0.1
done
took=$(($(now_ms) - began))
lan_ms=$(join_lan)
echo "15 at once, by the service as it starts: $count routers up in $took ms ($((took / count)) ms a router)," \
    "the LAN joined in $lan_ms ms $(load)"
check

ZV_LAB_DIR="$small" zvlab create >/dev/null
for id in 1 20 21; do ZV_LAB_DIR="$small" zvlab add "$id" >/dev/null; done
ZV_LAB_DIR="$small" zv_remote 1 true >/dev/null
in_big zv_remote 1 true >/dev/null
figures=$($measure "$runs" /usr/bin/env ZV_LAB_DIR="$small" build/bin/zv_remote 1 true ::: \
    /usr/bin/env ZV_LAB_DIR="$big" build/bin/zv_remote 1 true)
one=$(echo "$figures" | sed -n 1p | cut -d ' ' -f 1)
all=$(echo "$figures" | sed -n 2p | cut -d ' ' -f 1)
echo "zv_remote 1 true, median of $runs runs taking turns: $all us with $count routers up, $one us with one up;" \
    "ratio x$(awk "BEGIN { printf \"%.2f\", $all / $one }") $(load)"
in_big zvlab service stop

echo
echo "Links between simulated routers: the round trip of 200 pings between two linked routers"
echo "(inside router 20, to router 21's address on the link) next to 200 pings on the host's loopback:"
export ZV_LAB_DIR="$small"
zvlab interface 20 1 eth0 10.77.0.20 lan >/dev/null
zvlab interface 21 1 eth0 10.77.0.21 lan >/dev/null
zvlab link add 20:eth0 21:eth0 >/dev/null
for id in 20 21; do zv_remote "$id" true >/dev/null; done
for _ in $(seq 50); do zv_remote 20 'ping -c 1 -W 1 10.77.0.21' >/dev/null && break; done
avg() { sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'; }
lost() { sed -n 's|.* \([0-9.]*\)% packet loss.*|\1|p'; }
linked=$(zv_remote 20 'ping -q -n -c 200 -i 0.01 10.77.0.21' | avg)
host=$(ping -q -n -c 200 -i 0.01 127.0.0.1 | avg)
if [ -z "$linked" ] || [ -z "$host" ]; then
    echo "no answer: linked routers '$linked', host loopback '$host'"
    exit 1
fi
echo "linked routers: $linked ms, host loopback: $host ms;" \
    "ratio x$(awk "BEGIN { printf \"%.1f\", $linked / ($host > 0 ? $host : 0.001) }") $(load)"

echo
echo "Impairment as set on the link (each direction) against the round trip and loss of 300 pings"
echo "(expected in brackets: twice the delay, and 1 - (1 - loss)^2 lost):"
printf '%-28s %-12s %-8s %s\n' "set: delay, loss" "round trip" "lost" "load"
for row in "0 0" "10 0" "100 0" "0 10" "10 10" "100 10"; do
    set -- $row  # delay and loss
    zvlab link set 20 21 --delay "$1" --loss "$2" >/dev/null
    out=$(zv_remote 20 "ping -q -n -c 300 -i 0.01 -W 2 10.77.0.21")
    expected=$(awk "BEGIN { printf \"%d ms, %.0f %%\", 2 * $1, 100 * (1 - (1 - $2 / 100) ^ 2) }")
    printf '%-28s %-12s %-8s %s\n' "$1 ms, $2 % ($expected)" "$(echo "$out" | avg) ms" "$(echo "$out" | lost) %" \
        "$(cut -d ' ' -f 1-3 /proc/loadavg)"
done
zvlab link remove 20 21 >/dev/null
