#!/bin/sh
# Builds the tools and the stand-in lab, sets up a simulated lab with one
# router in build/demo-lab, and shows the tools working against it.
set -eu
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
PATH="$PWD/build/bin:$PATH"
export ZV_LAB_DIR="$PWD/build/demo-lab"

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
    zvlab web stop 7 >/dev/null 2>&1
    zvlab service stop >/dev/null 2>&1
fi
rm -rf "$ZV_LAB_DIR"
zvlab create
zvlab add 7
zvlab sim 7 1 89440000000000000001 240011234567890 "+15550100" '\N' 1234 12345678
zvlab interface 7 1 eth0 192.168.1.1 lan '\N'
zvlab interface 7 2 wwan0 10.64.0.2 mobile '\N'
zvlab product 7 XR-500
zvlab status 7 ppp Signal -71dBm
zvlab log 7 slog "dhcpd: lease 192.168.1.20 to 02:00:00:00:00:01" "ntpd: clock synced" "dhcpd: lease renewed"
zvlab settings 7 lan LAN_IP=192.168.1.1 LAN_MASK=255.255.255.0
zvlab list

show "zv_remote 7 'cat /etc/hostname; uname -s'"
show "zv_remote 7 'echo KEY=value > /etc/settings.demo; ls /etc'"
show "zv_remote 7 'ls /var/data/missing'"
show "zv_remote 8 true"
show "zv_status 7 ppp"
show "zv_status 7 ppp IP"
show "zv_slog -p dhcpd 7"
show "zv_tcpdump -t 1 -i eth0 7 'icmp and host 192.168.1.20'"
show "zv_paraminfo -f lan -p ip 7"
show "zv_paramchange -f lan -p ip 7 192.168.7.1"
show "zv_paraminfo -f lan -p ip 7"
show "zv_remote 7 'cat /etc/settings.lan'"
show "zv_remotechange -p 2022 7"
show "zv_remoteinfo -p 7"
show "zv_remoteinfo -u 7"
show "zv_routerready -t 10 7"
(sleep 2; zvlab mobile 7 10.64.0.2) &
show "zv_mobileready -t 20 7"
wait

mkdir -p "$ZV_LAB_DIR/conf/lte/7"
printf 'config system\n\toption hostname lab-7\n' >"$ZV_LAB_DIR/conf/lte/7/base.cfg"
if zvlab web start 7; then
    show "zv_updateconf -d '$ZV_LAB_DIR/conf' -f base -t lte 7 2>/dev/null"
    cmp "$ZV_LAB_DIR/conf/lte/7/base.cfg" "$ZV_LAB_DIR/routers/7/var/data/restore_exec.upload" &&
        echo "the router keeps the configuration, byte for byte"
    # A firmware image reboots the router: it is down for a while, and the
    # waiter waits until it answers again.
    zvlab config reboot_down_time 3
    mkdir -p "$ZV_LAB_DIR/firmware/21"
    head -c 65536 /dev/urandom >"$ZV_LAB_DIR/firmware/21/xr500.bin"
    show "zv_remote 7 'echo \$\$ started; sleep 600 >/dev/null 2>&1 &'"
    show "zv_updatefw -d '$ZV_LAB_DIR/firmware' -r 21 -f xr500 7 2>/dev/null"
    show "zv_remote 7 true"
    show "zv_routerready -t 20 7"
    show "zv_remote 7 'ps -e -o pid,comm'"
    zvlab web stop 7
else
    echo "(the upload needs the router's web interface on port 80: run the demo as root)"
fi
show 'zv_sim 7'
show 'zv_sim -n 7'
show 'zv_sim -o 7'
show 'zv_interface -i -t 2 7'
show 'zv_checkproduct 7'
show 'zv_port'
show 'zvlab service status'
show 'zvlab requests | tail -n 8'
rm -f "$ZV_LAB_DIR/.out"
printf '\nThe lab stays in %s, its service runs on. Try:\n  ZV_LAB_DIR=%s build/bin/zv_remote 7 "ls -l /etc"\n' "$ZV_LAB_DIR" "$ZV_LAB_DIR"
printf 'and stop it with:\n  ZV_LAB_DIR=%s build/bin/zvlab service stop\n' "$ZV_LAB_DIR"
