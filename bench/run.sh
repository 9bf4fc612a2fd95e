#!/bin/sh
# Measures the cost of one call of each tool, pair by pair, in one run:
# the median whole-process wall time and the peak memory of the tool
# against test doubles that answer at once, next to a minimal static C
# program (the floor); the requests through the lab next to what they
# cannot do with less (bench/requests.sh), a request to a replayed router
# among them; the first request of a lab; the
# store on a
# PostgreSQL server next to SQLite; and a router's web interface: its peak
# memory during a 500 MB upload with a wrong and with the right password,
# and the time of an upload beside slow clients; and the lab as a network
# (bench/network.sh).
# Usage: bench/run.sh [runs]   (default 400)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-400}

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
. bench/lib.sh
measure=build/bench/zv_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ended early, it still stops what it started: the EXIT trap runs.
trap 'exit 1' INT TERM HUP

cat >"$work/script" <<'SCRIPT'
pipe remote_process 0 "IP: 10.0.0.5\r\ndhcp: lease\r\nLAN_IP=10.0.0.1\n"
pipe * 0 "22"
sim 7 1 "8944" "2400" "555" "1234" "5678" "90"
interface 7 1 "eth0" "192.168.1.1" "lan" "up"
product 7 "XR-500"
SCRIPT

# Prints a table: the reference first, then each command next to it.
table() {  # names (one per line), figures (one line per name)
    printf '%s\n' "$1" | paste - /dev/fd/3 3<<FIGURES | awk '
        NR == 1 { t0 = $(NF - 1); m0 = $NF }
        { t = $(NF - 1); m = $NF; $(NF - 1) = ""; $NF = ""
          printf "%-40s %7d us %6d KiB", $0, t, m
          if (NR > 1) printf "   x%.2f time  x%.2f memory", t / t0, m / m0
          printf "\n" }'
$2
FIGURES
}

echo "Against the test doubles, next to the floor (static C, one line out);"
echo "'floor, dynamic' is a C program linked with libc and one shared library, as every tool is:"
calls="floor, dynamic
zv_remote 7 true
zv_status 7 ppp IP
zv_slog -p dhcp 7
zv_klog 7
zv_rlog 7
zv_tcpdump -r 7
zv_pingb -c 1 7 127.0.0.1
zv_paramchange -f lan -p ip 7 10.0.0.1
zv_paraminfo -f lan -p ip 7
zv_remoteinfo -p 7
zv_remotechange -p 2222 7
zv_mobileready 7
zv_updateconf -f base -t lte 7
zv_updatefw -r 1 -f fw 7
zv_sim 7
zv_interface 7
zv_checkproduct 7
zv_port"
set -- build/bench/zv_floor
while read -r tool args; do
    if [ "$tool" = "floor," ]; then
        set -- "$@" ::: build/bench/zv_floor_dynamic
        continue
    fi
    # shellcheck disable=SC2086
    set -- "$@" ::: "build/bin/$tool" $args
done <<CALLS
$calls
CALLS
# ping and curl are the doubles' recording programs, which answer at once.
mkdir "$work/bin"
ln -s "$PWD/build/doubles/zv_recorder" "$work/bin/ping"
ln -s "$PWD/build/doubles/zv_recorder" "$work/bin/curl"
table "floor
$calls" "$(PATH="$work/bin:$PATH" LD_LIBRARY_PATH=build/doubles ZV_DOUBLE_SCRIPT="$work/script" \
    $measure "$runs" "$@")"
# zv_routerready needs "connection" for an answer, and pings once.
printf 'pipe remote_status_address 0 "127.0.0.1"\npipe remote_process 0 "connection"\n' >"$work/ready"
table "floor
zv_routerready 7" "$(PATH="$work/bin:$PATH" LD_LIBRARY_PATH=build/doubles ZV_DOUBLE_SCRIPT="$work/ready" \
    $measure "$runs" build/bench/zv_floor ::: build/bin/zv_routerready 7)"

echo
sh bench/requests.sh "$runs"

# The lab of the figures below.
export ZV_LAB_DIR="$work/lab"
build/bin/zvlab create >/dev/null
for id in $(seq 7 21); do build/bin/zvlab add "$id" >/dev/null; done
build/bin/zvlab sim 7 1 8944 2400 555 1234 5678 90 >/dev/null
trap 'build/bin/zvlab service stop; rm -rf "$work"' EXIT
build/bin/zv_remote 7 true  # the service and router 7 run from here on
bare=$(bare_sandbox 7)

echo
echo "The first request with no service running (the service and the router start):"
first=0
tries=20
i=0
while [ $i -lt $tries ]; do
    build/bin/zvlab service stop
    began=$(date +%s%N)
    build/bin/zv_remote 7 true >/dev/null
    ended=$(date +%s%N)
    first=$((first + (ended - began) / 1000))
    i=$((i + 1))
done
bare_us=$($measure "$tries" $bare | awk '{print $1}')
echo "first request: $((first / tries)) us on average of $tries; the bare sandbox: $bare_us us;" \
    "ratio x$(awk "BEGIN { printf \"%.2f\", $((first / tries)) / $bare_us }")"

echo
echo "A real router over SSH: a real sshd of the tests' own on loopback, reached"
echo "with the same key by zv_remote (the lab service's session) and by OpenSSH's ssh:"
start_sshd
trap 'build/bin/zvlab service stop; kill -9 -$ssh_group 2>/dev/null; rm -rf "$work"' EXIT
# The service takes the lab owner's keys from its HOME: this one's, for the bench.
build/bin/zvlab service stop
export HOME="$work/home"
printf 'unused\n' | build/bin/zvlab add 40 --real --address 127.0.0.1 --port "$ssh_port" --user router \
    --password-stdin >/dev/null
# shellcheck disable=SC2086
ssh $ssh_opts -o ControlMaster=yes -o ControlPath="$work/cm" -o ControlPersist=600 -fN router@127.0.0.1
build/bin/zv_remote 40 true >/dev/null
# shellcheck disable=SC2086
table "ssh over ControlMaster ... true
zv_remote 40 true (warm)" "$($measure 50 /usr/bin/ssh $ssh_opts -o ControlPath="$work/cm" router@127.0.0.1 true ::: \
    build/bin/zv_remote 40 true)"
echo "(target: warm zv_remote at most x0.80)"

# Cold: a new connection every run, the same key exchange and key.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cold() {  # runs the command 20 times after "$@" prepares each, prints the median in us
    i=0
    while [ $i -lt 20 ]; do
        [ -n "$prepare" ] && $prepare
        began=$(date +%s%N)
        "$@" >/dev/null
        ended=$(date +%s%N)
        echo $(((ended - began) / 1000))
        i=$((i + 1))
    done | median
}
# shellcheck disable=SC2086
ssh_cold=$(prepare="" cold ssh $ssh_opts -o ControlPath=none router@127.0.0.1 true)
zv_cold=$(prepare="build/bin/zvlab disconnect 40" cold build/bin/zv_remote 40 true)
echo "cold: plain ssh ... true $ssh_cold us; zv_remote 40 true with no session held $zv_cold us;" \
    "ratio x$(awk "BEGIN { printf \"%.2f\", $zv_cold / $ssh_cold }") (target: at most x1.00)"

build/bin/zv_remote 40 true >/dev/null
# shellcheck disable=SC2086
echo "15 parallel loops on one real router: zv_remote $(loops 40 build/bin/zv_remote 40 'echo ok') requests/s;" \
    "ssh over ControlMaster $(loops 40 ssh $ssh_opts -o ControlPath="$work/cm" router@127.0.0.1 'echo ok') requests/s"
# shellcheck disable=SC2086
ssh $ssh_opts -o ControlPath="$work/cm" -O exit router@127.0.0.1 2>/dev/null

echo
echo "The store on a PostgreSQL server (a server of the bench's own, on loopback) next to"
echo "the lab's own SQLite file, through the lab service; the same routers and records in each:"
pg_bin=$(dirname "$(ls -d /usr/lib/postgresql/*/bin/pg_ctl 2>/dev/null | sort -V | tail -n 1)")
[ -x "$pg_bin/pg_ctl" ] || pg_bin=$(dirname "$(command -v pg_ctl)")
pg_dir=$(mktemp -d)  # outside $work: the server's user must reach it
as_server() { if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$pg_dir"
pg_port=$(shuf -i 20000-60000 -n 1)
as_server "$pg_bin/initdb" -D "$pg_dir/data" -U zvlab --auth=trust --no-sync -E UTF8 --locale=C >/dev/null
as_server "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/log" -w -o "-c listen_addresses=127.0.0.1 -p $pg_port \
    -c unix_socket_directories=$pg_dir" start >/dev/null
trap 'build/bin/zvlab service stop; ZV_LAB_DIR="$work/pglab" build/bin/zvlab service stop; kill -9 -$ssh_group 2>/dev/null
    as_server "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null; rm -rf "$work" "$pg_dir"' EXIT
"$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U zvlab -E SQL_ASCII -T template0 zvlab
build/bin/zvlab export --passwords >"$work/lab.json"
pg_lab="ZV_LAB_DIR=$work/pglab"
env "$pg_lab" build/bin/zvlab create --store "postgresql://zvlab@127.0.0.1:$pg_port/zvlab" >/dev/null
env "$pg_lab" build/bin/zvlab import <"$work/lab.json"
env "$pg_lab" build/bin/zv_remoteinfo -p 7 >/dev/null  # its service runs from here on
sqlite_lab="ZV_LAB_DIR=$ZV_LAB_DIR"
table "SQLite: zv_remoteinfo -p 7
PostgreSQL: zv_remoteinfo -p 7" "$($measure "$runs" /usr/bin/env "$sqlite_lab" build/bin/zv_remoteinfo -p 7 ::: \
    /usr/bin/env "$pg_lab" build/bin/zv_remoteinfo -p 7)"
table "SQLite: zv_sim 7
PostgreSQL: zv_sim 7" "$($measure "$runs" /usr/bin/env "$sqlite_lab" build/bin/zv_sim 7 ::: /usr/bin/env "$pg_lab" build/bin/zv_sim 7)"
echo "(target: PostgreSQL at most x1.50)"
echo "15 parallel loops of zv_remoteinfo -p 7: SQLite $(loops 40 env "$sqlite_lab" build/bin/zv_remoteinfo -p 7) requests/s;" \
    "PostgreSQL $(loops 40 env "$pg_lab" build/bin/zv_remoteinfo -p 7) requests/s"
echo "15 parallel loops of zv_sim 7: SQLite $(loops 40 env "$sqlite_lab" build/bin/zv_sim 7) requests/s;" \
    "PostgreSQL $(loops 40 env "$pg_lab" build/bin/zv_sim 7) requests/s"
env "$pg_lab" build/bin/zvlab service stop
as_server "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null
rm -rf "$pg_dir"
trap 'build/bin/zvlab service stop; kill -9 -$ssh_group 2>/dev/null; rm -rf "$work"' EXIT

echo
bench/network.sh "$runs"  # the lab as a network, in labs of its own

echo
echo "The web interface of a router (zvweb): peak memory during a 500 MB upload, and a"
echo "normal upload (1 MB) while 20 slow clients, one byte a second, are connected:"
# An address of this run's own, which another lab's router 30 does not hold.
printf 'bench-pw\n' | build/bin/zvlab add 30 >/dev/null --password-stdin \
    --address "127.44.$(($$ / 256 % 256)).$(($$ % 256))"
build/bin/zvlab config web_upload_limit 1024  # the right password's 500 MB is kept
if ! started=$(build/bin/zvlab web start 30 2>&1); then
    echo "skipped: $started"
    exit 0
fi
address=$(build/bin/zv_remoteinfo -i 30)
# An ordinary user's lab has its web interfaces inside the lab alone.
reach=""
[ "$(id -u)" -eq 0 ] || reach="build/bin/zvlab run --"
trap 'build/bin/zvlab web stop 30; build/bin/zvlab service stop; kill -9 -$ssh_group 2>/dev/null; rm -rf "$work"' EXIT
head -c 500000000 /dev/zero >"$work/big"
head -c 1000000 /dev/urandom >"$work/one"
# Each upload against a fresh server: its peak resident memory (VmHWM) is then that upload's.
peak_upload() {  # login
    build/bin/zvlab web stop 30
    build/bin/zvlab web start 30 >/dev/null
    pid=$(cat "$ZV_LAB_DIR/routers/30/web/lock")
    code=$($reach curl -s -o /dev/null -w '%{http_code}' -u "$1" -F "file=@$work/big" "http://$address/restore_exec.cgi")
    echo "HTTP $code, peak $(awk '/VmHWM/ { print $2 }' "/proc/$pid/status") KiB"
}
echo "500 MB upload, wrong password: $(peak_upload admin:wrong)   (target: at most 16384 KiB)"
echo "500 MB upload, right password: $(peak_upload admin:bench-pw)   (target: at most 16384 KiB)"
rm -f "$work/big" "$ZV_LAB_DIR/routers/30/var/data/restore_exec.upload"
# The median of 9 uploads of 1 MB, in ms.
upload_ms() {
    i=0
    while [ $i -lt 9 ]; do
        began=$(date +%s%N)
        $reach curl -s -o /dev/null --fail -u admin:bench-pw -F "file=@$work/one" "http://$address/restore_exec.cgi" ||
            echo "upload failed" >&2
        ended=$(date +%s%N)
        echo $(((ended - began) / 1000000))
        i=$((i + 1))
    done | sort -n | sed -n 5p
}
alone=$(upload_ms)
slow=""
for i in $(seq 20); do
    # Connects again whenever the server ends the connection for taking too long.
    $reach bash -c 'while :; do exec 3<>"/dev/tcp/$1/80" || exit; printf "POST /restore_exec.cgi HTTP/1.1\r\n" >&3
             while printf a >&3 2>/dev/null; do sleep 1; done; exec 3>&-; done' sh "$address" &
    slow="$slow $!"
done
sleep 1
crowded=$(upload_ms)
# shellcheck disable=SC2086
kill $slow
wait $slow 2>/dev/null || true
echo "1 MB upload: $alone ms alone, $crowded ms with 20 slow clients;" \
    "ratio x$(awk "BEGIN { printf \"%.2f\", $crowded / ($alone > 0 ? $alone : 1) }") (target: at most x2.00)"

