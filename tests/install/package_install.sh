#!/bin/sh
# Installs both packages with apt into a scratch root, an overlay of this
# system in private mount and PID namespaces, as a new user of a control
# host would: the unit passes systemd's check, the service starts as the
# unit starts it, the tools reach a router, an upgrade stops the lab and
# the lab keeps working after it, and removing and purging leave nothing of
# the lab running (and the lab itself only when asked to go).
# Arguments: the directory that holds zarvel-lab_*.deb and zarvel-tools_*.deb.
set -eu
skip() { echo "skipped: $*"; exit 77; }


fail() { echo "FAIL: $*" >&2; exit 1; }

# The lab's programs that run now: none may be left after a removal.
lab_processes() {
    for process in /proc/[0-9]*; do
        exe=$(readlink "$process/exe" 2>/dev/null) || continue
        case $exe in *zvlabd* | *zvrouter* | *zvweb* | *bwrap*) echo "${process#/proc/} $exe" ;; esac
    done
}
nothing_runs() {
    left=$(lab_processes)
    [ -z "$left" ] || fail "$1 leaves lab programs running: $left"
}
# Polls until the default lab's service answers, for at most a minute.
service_runs() {
    tries=0
    until zvlab service status >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 600 ] || fail "the service did not start: $(cat /scratch/service.log)"
        sleep 0.1
    done
}
# apt installs the packages alone: their dependencies are on this system.
install_packages() {
    others=$(apt-get install -s /scratch/zarvel-lab_*.deb /scratch/zarvel-tools_*.deb 2>/dev/null |
        sed -n 's/^Inst \([^ ]*\).*/\1/p' | grep -v '^zarvel-' | tr '\n' ' ')
    [ -z "$others" ] || skip "the packages need what this system lacks: $others"
    apt-get install -y -q /scratch/zarvel-lab_*.deb /scratch/zarvel-tools_*.deb >/scratch/apt.log 2>&1 ||
        fail "apt-get install failed: $(cat /scratch/apt.log)"
}
unit_value() { sed -n "s/^$1=//p" /usr/lib/systemd/system/zvlabd.service; }

steps() {
    export DEBIAN_FRONTEND=noninteractive
    unset ZV_LAB_DIR
    # The pages' index is not what this tests, and rebuilding it is slow.
    echo 'man-db man-db/auto-update boolean false' | debconf-set-selections
    # A new host: neither the packages nor a lab that this system may have
    # (gone from the scratch root alone).
    dpkg --purge zarvel-lab zarvel-tools >/dev/null 2>&1 || true
    rm -rf /var/lib/zarvel /var/lib/zarvel-uids /etc/zarvel /var/log/zarvel /var/zarvel
    install_packages
    ldconfig -p | grep -q 'libzv_cspipe.so ' || fail "the ldconfig trigger did not list the lab's libraries"
    verified=$(systemd-analyze verify /usr/lib/systemd/system/zvlabd.service 2>&1) ||
        fail "systemd-analyze verify refuses the unit: $verified"
    [ -z "$verified" ] || fail "systemd-analyze verify warns: $verified"

    # A lab of the old place is found while the new one has none.
    ZV_LAB_DIR=/var/zarvel/lab zvlab create >/dev/null
    ZV_LAB_DIR=/var/zarvel/lab zvlab add 5 >/dev/null
    [ "$(zvlab list --ids)" = 5 ] || fail "the lab in /var/zarvel/lab is not the default one: $(zvlab list --ids 2>&1)"
    ZV_LAB_DIR=/var/zarvel/lab zvlab service stop >/dev/null
    rm -rf /var/zarvel

    # As systemd starts the unit: its directories, then its commands.
    for directory in "/var/lib/$(unit_value StateDirectory):$(unit_value StateDirectoryMode)" \
        "/etc/$(unit_value ConfigurationDirectory):0755" "/var/log/$(unit_value LogsDirectory):$(unit_value LogsDirectoryMode)"; do
        mkdir -p "${directory%:*}"
        chmod "${directory##*:}" "${directory%:*}"
    done
    $(unit_value ExecStartPre) >/dev/null || fail "the unit's ExecStartPre failed"
    setsid $(unit_value ExecStart) </dev/null >/scratch/service.log 2>&1 &
    unit_service=$!
    service_runs
    zvlab add 7 >/dev/null
    zvlab product 7 XR-500
    zvlab config request_timeout 500 >/dev/null
    out=$(zv_remote 7 'echo from the router') || fail "zv_remote failed: $out"
    [ "$out" = "from the router" ] || fail "zv_remote printed: $out"
    [ "$(zv_checkproduct 7)" = XR-500 ] || fail "zv_checkproduct printed: $(zv_checkproduct 7)"
    [ -s /var/lib/zarvel/lab.db ] || fail "the store is not /var/lib/zarvel/lab.db"
    grep -q '^request_timeout = 500$' /etc/zarvel/lab.conf || fail "the settings are not in /etc/zarvel/lab.conf"
    grep -q 'remote_process command "echo from the router"' /var/log/zarvel/requests.log ||
        fail "the request log is not /var/log/zarvel/requests.log"
    [ ! -e /var/zarvel ] || fail "the lab made /var/zarvel"
    # The dashboard serves its page from the package's own files.
    zvlab dashboard >/scratch/dashboard.out 2>&1 &
    dashboard=$!
    until grep -q 'token=' /scratch/dashboard.out || ! kill -0 "$dashboard" 2>/dev/null; do sleep 0.1; done
    url=$(sed -n 's/^dashboard of .* at //p' /scratch/dashboard.out)
    base=${url%%/\?token=*}
    curl -sf -L -b /scratch/cookies -c /scratch/cookies "$url" | grep -q '/assets/dashboard.js' ||
        fail "zvlab dashboard does not serve its page: $(cat /scratch/dashboard.out)"
    for asset in dashboard.js api.js dom.js lab.js store.js overview.js topology.js router.js requests.js dashboard.css; do
        curl -sf -b /scratch/cookies -o /dev/null "$base/assets/$asset" || fail "zvlab dashboard does not serve $asset"
    done
    kill "$dashboard"
    wait "$dashboard" || true

    # An upgrade stops the lab; it serves its routers again afterwards.
    dpkg -i /scratch/zarvel-lab_*.deb >/scratch/dpkg.log 2>&1 || fail "the upgrade failed: $(cat /scratch/dpkg.log)"
    wait "$unit_service" || true
    nothing_runs "an upgrade"
    [ "$(zv_remote 7 'echo again')" = again ] || fail "the lab does not serve router 7 after the upgrade"

    apt-get remove -y -q zarvel-lab zarvel-tools >/scratch/apt.log 2>&1 || fail "apt-get remove failed: $(cat /scratch/apt.log)"
    nothing_runs "apt-get remove"
    [ -s /var/lib/zarvel/lab.db ] || fail "apt-get remove removed the lab"
    apt-get purge -y -q zarvel-lab >/scratch/apt.log 2>&1 || fail "apt-get purge failed: $(cat /scratch/apt.log)"
    [ -s /var/lib/zarvel/lab.db ] || fail "apt-get purge removed the lab unasked"
    grep -q 'zarvel-lab: /var/lib/zarvel stays' /scratch/apt.log || fail "purge did not say where the lab stays: $(cat /scratch/apt.log)"

    # Installed again, the lab is there as it was; purged when asked, it goes.
    install_packages
    [ "$(zvlab list --ids)" = 7 ] || fail "the lab is not found after installing again: $(zvlab list --ids 2>&1)"
    [ "$(zv_remote 7 'echo once more')" = "once more" ] || fail "the lab does not serve router 7 after installing again"
    echo 'zarvel-lab zarvel-lab/purge-lab boolean true' | debconf-set-selections
    apt-get purge -y -q zarvel-lab zarvel-tools >/scratch/apt.log 2>&1 || fail "apt-get purge failed: $(cat /scratch/apt.log)"
    nothing_runs "apt-get purge"
    for place in /var/lib/zarvel /var/lib/zarvel-uids /etc/zarvel /var/log/zarvel /usr/sbin/zvlabd /usr/lib/libzv_cspipe.so \
        /usr/lib/systemd/system/zvlabd.service /usr/share/doc/zarvel-lab; do
        [ ! -e "$place" ] || fail "$place is left after purging with the lab asked to go"
    done
    if dpkg-query -W zarvel-lab zarvel-tools >/dev/null 2>&1; then fail "dpkg still knows the packages"; fi
    echo "package install: installed with apt, the unit's service served the tools, upgrade, remove and purge left nothing running"
}

case ${1:-} in
--steps)
    steps
    exit 0
    ;;
--inside)
    shift
    ;;
*)
    [ "$(id -u)" -eq 0 ] || skip "installing packages into an overlay of the system needs root"
    packages=$(realpath "$1")
    for program in apt-get dpkg unshare pivot_root systemd-analyze debconf-set-selections; do
        command -v "$program" >/dev/null || skip "$program is not installed"
    done
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
        skip "this kernel cannot mount overlayfs"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    status=0
    unshare --mount --pid --fork --propagation private sh "$0" --inside "$work" "$packages" "$(realpath "$0")" ||
        status=$?
    exit "$status"
    ;;
esac

# In the new namespaces: the scratch root is / of this system with an upper
# layer in memory; the host's other mounts are not in it.
work=$1
packages=$2
script=$3
mount -t tmpfs -o mode=0700 scratch "$work"
mkdir "$work/upper" "$work/lower-work" "$work/root"
mount -t overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/lower-work" overlay "$work/root" ||
    skip "overlayfs refuses / as a lower layer here"
root=$work/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
for memory in run tmp var/tmp; do mount -t tmpfs tmpfs "$root/$memory"; done
mkdir -p "$root/scratch"
cp "$packages"/zarvel-lab_*.deb "$packages"/zarvel-tools_*.deb "$root/scratch/"
cp "$script" "$root/scratch/steps.sh"
# pivot_root rather than chroot: a chrooted process may not make the user
# namespaces of the simulated routers.
cd "$root"
mkdir .old-root
pivot_root . .old-root
exec /usr/sbin/chroot . sh -c 'umount -l /.old-root && rmdir /.old-root && exec sh /scratch/steps.sh --steps'
