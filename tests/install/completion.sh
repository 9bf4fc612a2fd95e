#!/bin/bash
# Drives the completion functions as bash does when Tab is pressed: every
# program in the build has one, options and their values complete, and
# router ids come from `zvlab list --ids` (a stand-in zvlab on PATH here).
# Arguments: the completion script and the build tree.
set -u
script=$1
build=$2
work=$(mktemp -d)
trap 'ZV_LAB_DIR=$work/lab "$build/bin/zvlab" service stop >/dev/null 2>&1; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# A zvlab that knows routers 3, 7 and 12 and shows the lab's settings as
# the built zvlab does, or fails as a lab without those commands would
# ($ZVLAB_FAILS).
mkdir "$work/bin"
cat >"$work/bin/zvlab" <<'ZVLAB'
#!/bin/sh
if [ -n "${ZVLAB_FAILS:-}" ]; then echo "zvlab: list takes no arguments" >&2; echo 99; exit 1; fi
case "$*" in
"list --ids") printf '3\n7\n12\n' ;;
config) ZV_LAB_DIR=$ZVLAB_TEST_LAB exec "$ZVLAB_BUILT" config ;;
"settings "*) ZV_LAB_DIR=$ZVLAB_TEST_LAB exec "$ZVLAB_BUILT" "$@" ;;
*) exit 1 ;;
esac
ZVLAB
chmod +x "$work/bin/zvlab"
export ZVLAB_BUILT="$build/bin/zvlab" ZVLAB_TEST_LAB="$work/lab"
PATH=$work/bin:$PATH

mkdir -p "$work/conf/lte/7" "$work/conf/lte/3" "$work/conf/wifi" "$work/fw/2" "$work/fw/10"
touch "$work/conf/lte/7/base.cfg" "$work/conf/lte/7/backup.cfg" "$work/conf/lte/3/other.cfg" \
    "$work/conf/lte/7/notes.txt" "$work/fw/2/fw-1.2.bin" "$work/fw/2/fw-1.3.bin" "$work/fw/10/fw-2.0.bin"

# Routers 7 and 3 of that lab have settings files; 12 has no root.
(
    export ZV_LAB_DIR=$work/lab
    "$build/bin/zvlab" create && "$build/bin/zvlab" add 7 && "$build/bin/zvlab" add 3 &&
        "$build/bin/zvlab" settings 7 lan LAN_IP=192.168.1.1 && "$build/bin/zvlab" settings 7 wifi WIFI_SSID=lab &&
        "$build/bin/zvlab" settings 3 mobile MOBILE_APN=lab && "$build/bin/zvlab" settings 7 --profile p2 lte LTE_BAND=3
) >/dev/null || fail "cannot set up the lab of the settings functions"
# Names router 3 made itself, which completion offers no part of: a blank,
# a pattern and a terminal's control sequence in them.
for odd in "odd name" "*" "$(printf 'x\033]0;t\a')"; do
    : >"$work/lab/routers/3/etc/settings.$odd"
done

# shellcheck source=/dev/null
. "$script"

# Completes the line (the cursor at its end, a trailing blank meaning a new
# word) and prints the candidates sorted, on one line.
complete_line() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    [[ -n $function ]] || { echo "<no completion>"; return; }
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
    local line=$1 expected=$2 got
    got=$(complete_line "$line" 2>&1)
    [[ $got == "$expected" ]] || fail "'$line' completes to '$got', not '$expected'"
}

for program in "$build"/bin/* "$build"/sbin/*; do
    name=${program##*/}
    complete -p "$name" >/dev/null 2>&1 || fail "$name has no completion"
done

c=$work/conf f=$work/fw
check "zv_remote " "12 3 7"
check "zv_remote 1" "12"
check "zv_remote 7 " ""
check "zv_remote -3 " ""
check "zv_status 7" "7"
check "zv_slog -" "-n -p"
check "zv_slog -n " ""
check "zv_slog -n 50 " "12 3 7"
check "zv_slog -n50 -p dhcp " "12 3 7"
check "zv_slog -p dhcp 7 " ""
check "zv_slog 7 -n 5 -" "-n -p"
check "zv_klog -" "-p"
check "zv_tcpdump -qt 5 -i eth0 " "12 3 7"
check "zv_tcpdump -" "-b -i -q -r -t"
check "zv_remoteinfo -pi " "12 3 7"
check "zv_remotechange -s " ""
check "zv_sim -" "-c -i -k -n -o -p"
check "zv_interface -p " "12 3 7"
check "zv_sim -p " ""
check "zv_routerready -- " "12 3 7"
check "zv_port " ""
check "zv_updateconf -d $c -t " "lte wifi"
check "zv_updateconf -d $c -t l" "lte"
check "zv_updateconf -d $c -t lte 7 -f " "backup base"
check "zv_updateconf -d $c -t lte -f " "backup base other"
check "zv_updateconf -d $c -t lte -f b" "backup base"
check "zv_updateconf -f base -d $c -t lte " "12 3 7"
check "zv_updateconf -d $c -f " ""
check "zv_updatefw -d $f -r " "10 2"
check "zv_updatefw -d $f -r 2 -f " "fw-1.2 fw-1.3"
check "zv_updatefw -d $f -f " "fw-1.2 fw-1.3 fw-2.0"
check "zvlab " "--help --version accept-key add capture config create dashboard disconnect export import interface link list log mobile product reboot record remove replay requests run service settings shell sim start status stop topology web"
check "zvlab link " "add down list remove set up"
check "zvlab topology " "apply export"
check "zvlab dashboard " "--listen"
check "zv_paramchange -f " "lan mobile wifi"
check "zv_paramchange 7 -f " "lan wifi"
check "zv_paramchange -p ip 7 -f w" "wifi"
check "zv_paraminfo -r p2 7 -f " "lte"
check "zv_paraminfo -f lan -p " ""
check "zv_paraminfo -f lan " "12 3 7"
check "zvlab settings 7 " "--profile lan wifi"
check "zvlab settings 3 " "--profile mobile"
check "zv_paramchange 3 -f " "mobile"
check "zvlab settings 7 --profile p2 " "lte"
check "zvlab settings 7 --profile " ""
check "zvlab settings 7 lan " ""
check "zvlab create " "--store"
check "zvlab create --store " ""
check "zvlab export " "--passwords"
check "zvlab import " ""
check "zvlab s" "service settings shell sim start status stop"
check "zvlab re" "reboot record remove replay requests"
check "zvlab web " "start stop"
check "zvlab web start " "12 3 7"
check "zvlab log 7 " "dmesg rlog slog"
check "zvlab remove 1" "12"
check "zvlab add 9 --" "--address --cycle --miss-fails --password-stdin --port --protocol --real --replay --user"
check "zvlab record " "start stop"
check "zvlab record start " "12 3 7"
check "zvlab record start 7 " "--to"
check "zvlab record stop 7 " ""
check "zvlab replay " "show"
check "zvlab accept-key " "12 3 7"
check "zvlab disconnect 1" "12"
check "zvlab service " "start status stop"
check "zvlab service st" "start status stop"
check "zvlab service stop " ""
check "zvlab start " "12 3 7"
check "zvlab stop 1" "12"
check "zvlab start 7 " ""
check "zvlab reboot " "12 3 7"
check "zvlab reboot 7 " "--down"
check "zvlab reboot 7 --down " ""
check "zvlab config " "mobile_up_delay reboot_down_time request_log_size request_timeout router_max_memory router_max_processes router_root_size router_tmp_size router_total_memory router_uid_base ssh_connect_timeout ssh_idle_timeout ssh_keepalive_interval ssh_keepalive_timeout ssh_sessions_per_router store_connect_timeout web_body_time web_header_time web_upload_limit"
check "zvlab config router_m" "router_max_memory router_max_processes"
check "zvlab config request_timeout " ""
check "zvlab requests " "--follow"
check "zvlab requests --follow " ""
check "zvlab list " "--ids --json"
check "zvlab list --j" "--json"
check "zvlab list --ids " ""
check "zvlabd " "--background --help --ready-fd --version"
check "zvlabd --background " "--ready-fd"
check "zvlabd --ready-fd " ""
check "zvlabd --ready-fd 3 " "--background"
check "zvlabd --background --ready-fd 3 " ""
check "zvlabd --version " ""

# A lab whose zvlab fails gives no ids, and no text on the terminal.
export ZVLAB_FAILS=1
check "zv_remote " ""
check "zvlab product " ""
check "zvlab config " ""
unset ZVLAB_FAILS
PATH=/nonexistent:/usr/bin:/bin
check "zv_sim " ""

[ "$failed" -eq 0 ] || exit 1
echo "completion: every program completes, options, values and router ids checked"
