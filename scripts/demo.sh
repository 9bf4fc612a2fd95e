#!/bin/sh
# Builds the tools and the stand-in lab, sets up a simulated lab with one
# router, and shows the tools working against it; then a second router on
# a link with it, as a network.
# Usage: scripts/demo.sh [<router id> [<lab directory>]]
# (default router 7, at 127.42.0.7, in build/demo-lab). Users who share a
# control host each give an id and a directory of their own.
set -eu
id=${1:-7}
lab=$(realpath -m "${2:-$(dirname "$0")/../build/demo-lab}")
cd "$(dirname "$0")/.."
case $id in
'' | *[!0-9]*) echo "usage: scripts/demo.sh [<router id 1-65535> [<lab directory>]]" >&2; exit 1 ;;
esac
if [ "$id" -lt 1 ] || [ "$id" -gt 65535 ]; then
    echo "usage: scripts/demo.sh [<router id 1-65535> [<lab directory>]]" >&2
    exit 1
fi
other=$((id % 65535 + 1))  # a router the lab does not have

scripts/deps.sh build
# A tree of its own is configured without the tests, which need more
# packages; one configured before keeps what it has.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DZV_TESTS=OFF >/dev/null
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
PATH="$PWD/build/bin:$PATH"
export ZV_LAB_DIR="$lab"

# Shows a command line as typed, what it wrote (standard error too), and
# its exit status; a line end is added where the output has none.
show() {
    printf '\n$ %s\n' "$1"
    status=0
    eval "$1" >"$ZV_LAB_DIR/.out" 2>&1 || status=$?
    cat "$ZV_LAB_DIR/.out"
    if [ -s "$ZV_LAB_DIR/.out" ] && [ "$(tail -c 1 "$ZV_LAB_DIR/.out" | od -An -c | tr -d ' ')" != '\n' ]; then
        printf '   <- no line end\n'
    fi
    printf '(exit status %s)\n' "$status"
}

if [ -d "$ZV_LAB_DIR" ]; then
    zvlab web stop $id >/dev/null 2>&1
    zvlab service stop >/dev/null 2>&1
fi
rm -rf "$ZV_LAB_DIR"
zvlab create
zvlab add $id
zvlab sim $id 1 89440000000000000001 240011234567890 "+15550100" '\N' 1234 12345678
zvlab interface $id 1 eth0 192.168.1.1 lan '\N'
zvlab interface $id 2 wwan0 10.64.0.2 mobile '\N'
zvlab product $id XR-500
zvlab status $id ppp Signal -71dBm
zvlab log $id slog "dhcpd: lease 192.168.1.20 to 02:00:00:00:00:01" "ntpd: clock synced" "dhcpd: lease renewed"
zvlab settings $id lan LAN_IP=192.168.1.1 LAN_MASK=255.255.255.0
zvlab list

show "zv_remote $id 'cat /etc/hostname; uname -s'"
show "zv_remote $id 'echo KEY=value > /etc/settings.demo; ls /etc'"
show "zv_remote $id 'ls /var/data/missing'"
show "zv_remote $other true"
show "zv_status $id ppp"
show "zv_status $id ppp IP"
show "zv_slog -p dhcpd $id"
show "zv_tcpdump -t 1 -i eth0 $id 'icmp and host 192.168.1.20'"
show "zv_paraminfo -f lan -p ip $id"
show "zv_paramchange -f lan -p ip $id 192.168.7.1"
show "zv_paraminfo -f lan -p ip $id"
show "zv_remote $id 'cat /etc/settings.lan'"
show "zv_remotechange -p 2022 $id"
show "zv_remoteinfo -p $id"
show "zv_remoteinfo -u $id"
show "zv_routerready -t 10 $id"
(sleep 2; zvlab mobile $id 10.64.0.2) &
show "zv_mobileready -t 20 $id"
wait

mkdir -p "$ZV_LAB_DIR/conf/lte/$id"
printf 'config system\n\toption hostname lab-%s\n' "$id" >"$ZV_LAB_DIR/conf/lte/$id/base.cfg"
# The router's web interface serves inside the router: the uploads run as
# a script on the lab's control host would run them (zvlab run).
zvlab web start $id
show "zvlab run zv_updateconf -d '$ZV_LAB_DIR/conf' -f base -t lte $id 2>/dev/null"
cmp "$ZV_LAB_DIR/conf/lte/$id/base.cfg" "$ZV_LAB_DIR/routers/$id/var/data/restore_exec.upload" &&
    echo "the router keeps the configuration, byte for byte"
# A firmware image reboots the router: it is down for a while, and the
# waiter waits until it answers again.
zvlab config reboot_down_time 3
mkdir -p "$ZV_LAB_DIR/firmware/21"
head -c 65536 /dev/urandom >"$ZV_LAB_DIR/firmware/21/xr500.bin"
show "zv_remote $id 'echo \$\$ started; sleep 600 >/dev/null 2>&1 &'"
show "zvlab run zv_updatefw -d '$ZV_LAB_DIR/firmware' -r 21 -f xr500 $id 2>/dev/null"
show "zv_remote $id true"
show "zv_routerready -t 20 $id"
show "zv_remote $id 'ps -e -o pid,comm'"
zvlab web stop $id
show "zv_sim $id"
show "zv_sim -n $id"
show "zv_sim -o $id"
show "zv_interface -i -t 2 $id"
show "zv_checkproduct $id"
show 'zv_port'

# Two routers on a link: a ping from one, captured on the other; the link
# taken down and brought up; a reboot that the control host (zvlab run)
# sees, ping failing until the router is back. Every packet stays in the
# lab's own namespaces.
peer=$((other % 65535 + 1))
zvlab add $peer
zvlab interface $id 3 eth1 10.77.0.1 lan
zvlab interface $peer 1 eth0 10.77.0.2 lan
show "zvlab link add $id:eth1 $peer:eth0"
show 'zvlab link list'
show "zv_remote $id 'ping -c 2 -W 2 10.77.0.2'"
show "zv_pingb -c 6 $id 10.77.0.2"
show "zv_tcpdump -t 3 -i eth0 $peer 'icmp and host 10.77.0.1'"
show "zvlab link set $id:eth1 $peer:eth0 --delay 20"
show "zv_remote $id 'ping -c 3 10.77.0.2'"
show "zvlab link set $id:eth1 $peer:eth0 --delay 0"
show "zvlab link down $id:eth1 $peer:eth0"
show "zv_remote $id 'ping -c 2 -W 1 10.77.0.2'"
show "zvlab link up $id:eth1 $peer:eth0"
show "zv_remote $id 'ping -c 2 -W 2 10.77.0.2'"
show "zvlab reboot $peer --down 3"
show "zvlab run ping -c 1 -W 1 \$(zv_remoteinfo -i $peer)"
show "zvlab run zv_routerready -t 20 $peer"
show "zv_remote $id 'ping -c 2 -W 2 10.77.0.2'"
show 'zvlab service status'
show 'zvlab requests | tail -n 8'
rm -f "$ZV_LAB_DIR/.out"
printf '\nThe lab stays in %s, its service runs on. Try:\n  ZV_LAB_DIR=%s build/bin/zv_remote %s "ls -l /etc"\n' "$ZV_LAB_DIR" "$ZV_LAB_DIR" "$id"
printf 'and stop it with:\n  ZV_LAB_DIR=%s build/bin/zvlab service stop\n' "$ZV_LAB_DIR"
