#!/bin/sh
# Runs the EXAMPLES of every man page, as the page renders them, against a
# lab set up as the examples take it to be, so that the pages and the
# programs cannot drift apart: what each command writes (standard output
# and standard error together) must be what the page shows after it, byte
# for byte (a "$" at its end: no line end), and each must succeed. The
# examples' home is /home/user, a carriage return before a line end does
# not show on a page, "..." stands for output that differs from
# run to run, and a waiter's seconds may be any number. A command that
# cannot run here is named with its reason.
# Arguments: the build tree.
set -eu
build=$(realpath "$1")
work=$(mktemp -d)
export LC_ALL=C.UTF-8 MANWIDTH=1000 PATH="$build/bin:$PATH"
stop_labs() {
    for lab in "$work"/*/lab "$work"/*/home/lab; do
        [ -d "$lab" ] && ZV_LAB_DIR=$lab zvlab service stop >/dev/null 2>&1
    done
    rm -rf "$work"
}
trap stop_labs EXIT; [ -z "${KEEP:-}" ] || trap - EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The lab of the examples: router 7 with the records, logs, status and
# settings files the pages show.
make_world() {
    zvlab create
    zvlab add 7
    zvlab product 7 XR-500
    zvlab sim 7 1 89440000000000000001 240011234567890 "+15550100" '\N' 1234 12345678
    zvlab sim 7 2 89440000000000000002 240011234567891 '\N' '\N' 1234 12345678
    zvlab interface 7 1 eth0 192.168.1.1 lan '\N'
    zvlab interface 7 2 wwan0 10.64.0.2 mobile '\N'
    zvlab mobile 7 10.64.0.2
    zvlab log 7 slog "dhcpd: lease 192.168.1.20 to 02:00:00:00:00:01" "ntpd: clock synced" "dhcpd: lease renewed"
    zvlab log 7 dmesg "eth0: link up"
    zvlab log 7 rlog "rlogd: session opened"
    zvlab settings 7 lan LAN_IP=192.168.1.1 LAN_MASK=255.255.255.0
    zv_remote 7 'mkdir -p /etc/profile2 && echo WIFI_SSID=lab >/etc/profile2/settings.wifi'
    # The mobile connection comes up a moment after the router starts.
    zv_mobileready -t 30 7 >/dev/null
}

# Why a command cannot run here, or nothing.
cannot_run() {
    case $1 in
    *"requests --follow"*) echo "it follows the log until it is interrupted" ;;
    *"| jq "*) command -v jq >/dev/null || echo "jq is not installed" ;;
    *"zvlab web start"*) echo "the web interface takes port 80 of the router's address, which other tests may hold" ;;
    "zv_updateconf "* | "zv_updatefw "*) echo "the upload needs the router's web interface" ;;
    "zv_tcpdump -t 5 -i eth0 7 "*) echo "a capture holds only what crosses the interface, and nothing crosses eth0 here" ;;
    esac
}

# The EXAMPLES section of a page as it renders, its indentation removed.
examples_of() {
    man -E ascii -l "$1" 2>/dev/null | sed -n '/^EXAMPLES$/,/^[^ ]/p' | sed '1d;$d' |
        awk '{ lines[NR] = $0; if ($0 ~ /[^ ]/) { match($0, /^ */); if (!indent || RLENGTH < indent) indent = RLENGTH } }
             END { for (i = 1; i <= NR; i++) if (lines[i] ~ /[^ ]/) print substr(lines[i], indent + 1) }'
}

# Splits the examples into commands (dir/cmd.N) and what each shows
# (dir/expected.N), and writes the script that runs them all in one shell,
# each followed by a mark with its status.
prepare() {
    awk -v dir="$2" '
        function close_expected() { if (n && text != "") { if (text ~ /\$$/) printf "%s", substr(text, 1, length(text) - 1) >(dir "/expected." n); else print text >(dir "/expected." n) } }
        /^\$ / { close_expected(); n++; print substr($0, 3) >(dir "/cmd." n); printf "" >(dir "/expected." n); text = ""; next }
        n { if (text != "") print text >(dir "/expected." n); text = $0 }
        END { close_expected(); print n + 0 >(dir "/count") }
    ' "$1"
}

# What a file holds, with a mark where it has no line end at its end.
shown() {
    cat "$1"
    if [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" != '\n' ]; then echo "<no line end>"; fi
}

# Whether a command's output is what its page shows.
agrees() {
    got=$1 expected=$2 name=$3
    cmp -s "$got" "$expected" && return 0
    [ "$(cat "$expected")" = ... ] && [ -s "$got" ] && return 0
    case $name in zv_routerready.* | zv_mobileready.*)
        number='^[0-9][0-9]*$'
        grep -q "$number" "$expected" && grep -q "$number" "$got" && [ "$(wc -l <"$got")" = 1 ] && return 0 ;;
    esac
    return 1
}

# Every page's examples run at once, each page in a lab of its own.
pages=0
for page in "$build"/share/man/man[1-9]/*.[1-9]; do
    name=${page##*/}
    dir=$work/$name
    mkdir -p "$dir/home"
    examples_of "$page" >"$dir/examples"
    [ -s "$dir/examples" ] || { fail "$name has no EXAMPLES"; continue; }
    pages=$((pages + 1))
    prepare "$dir/examples" "$dir"
    count=$(cat "$dir/count")
    {
        echo "cd '$dir/home'"
        echo 'exec 2>&1'
        i=1
        while [ "$i" -le "$count" ]; do
            command=$(cat "$dir/cmd.$i")
            if [ -n "$(cannot_run "$command")" ]; then echo ':'; else printf '%s\n' "$command"; fi
            echo 'zv_status=$?; printf "\036%s\036" "$zv_status"; (exit $zv_status)'
            i=$((i + 1))
        done
    } >"$dir/run.sh"
    (
        export ZV_LAB_DIR="$dir/lab" HOME="$dir/home"
        if make_world >"$dir/world.log" 2>&1; then
            sh "$dir/run.sh" </dev/null >"$dir/output" || true
        else
            echo "the lab of the examples: $(cat "$dir/world.log")" >"$dir/world.failed"
        fi
        ZV_LAB_DIR=$dir/lab zvlab service stop >/dev/null 2>&1 || true
        ZV_LAB_DIR=$dir/home/lab zvlab service stop >/dev/null 2>&1 || true
    ) &
done
wait

for dir in "$work"/*; do
    name=${dir##*/}
    [ -f "$dir/count" ] || continue
    if [ -f "$dir/world.failed" ]; then fail "$name: $(cat "$dir/world.failed")"; continue; fi
    awk -v dir="$dir" 'BEGIN { RS = "\036"; ORS = "" } NR % 2 { print >(dir "/got." (NR + 1) / 2); next } { print >(dir "/status." NR / 2) }' "$dir/output"
    count=$(cat "$dir/count")
    i=1
    while [ "$i" -le "$count" ]; do
        command=$(cat "$dir/cmd.$i")
        reason=$(cannot_run "$command")
        if [ -n "$reason" ]; then
            echo "not run, $name: $command: $reason"
            i=$((i + 1))
            continue
        fi
        touch "$dir/got.$i"
        sed -i -e "s|$dir/home|/home/user|g" -e 's/\r$//' "$dir/got.$i"
        status=$(cat "$dir/status.$i" 2>/dev/null || echo none)
        [ "$status" = 0 ] || fail "$name: '$command' ended with status $status: $(shown "$dir/got.$i")"
        agrees "$dir/got.$i" "$dir/expected.$i" "$name" || fail "$name: '$command' wrote
$(shown "$dir/got.$i")
where the page shows
$(shown "$dir/expected.$i")"
        i=$((i + 1))
    done
done
[ "$pages" -ge 21 ] || fail "only $pages man pages in $build/share/man"
[ "$failed" -eq 0 ] || exit 1
echo "man page examples: $pages pages, each example run against a lab and its output compared"
