#!/bin/sh
# Takes the README's pictures of the dashboard (doc/*.png) anew: the demo's
# lab as scripts/demo.sh leaves it, and the dashboard test's lab, each at
# /home/user/lab of the host control-host, a neutral folder, neither a
# test's temporary one nor anyone's home, nor this machine's name. As root,
# in mount, network and UTS namespaces of its own: /home there is a tmpfs
# of its own, so nothing of the machine's /home is in sight or touched,
# and nothing it starts reaches past that namespace's loopback. Look at
# each picture before committing it.
# Usage: scripts/pictures.sh (the clone not below /home, which it covers)
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/pictures.sh: run it as root: it works in namespaces of its own" >&2
    exit 1
fi
case $(pwd -P)/ in /home/*)
    echo "scripts/pictures.sh: the clone is below /home, which it covers with a tmpfs of its own" >&2
    exit 1 ;;
esac
if [ -z "${ZV_PICTURES_INSIDE:-}" ]; then
    exec env ZV_PICTURES_INSIDE=1 unshare --mount --propagation private --net --uts sh "$0"
fi
/usr/sbin/ip link set lo up
hostname control-host
mount -t tmpfs -o mode=0755 pictures /home
home=/home/user
mkdir -m 0700 "$home"
export HOME="$home"
work=$(mktemp -d)
stop_lab() {
    [ -d "$home/lab" ] && ZV_LAB_DIR=$home/lab build/bin/zvlab service stop >/dev/null 2>&1
    rm -rf "$work"
}
trap stop_lab EXIT

scripts/demo.sh 7 "$home/lab" >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; exit 1; }
/usr/bin/python3 scripts/pictures.py build "$home/lab" doc
ZV_LAB_DIR=$home/lab build/bin/zvlab service stop >/dev/null
rm -rf "$home/lab"
ZV_PICTURES_HOME=$home /usr/bin/python3 tests/dashboard/dashboard_test.py build "$work" DashboardTest
cp "$work"/dashboard-overview.png "$work"/dashboard-topology.png "$work"/dashboard-router.png \
    "$work"/dashboard-router-real.png doc/
echo "doc/: demo-overview.png demo-topology.png dashboard-overview.png dashboard-topology.png dashboard-router.png dashboard-router-real.png, of control-host:/home/user/lab"
