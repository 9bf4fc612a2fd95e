#!/bin/sh
# Runs the README's command blocks as written, in the order the README has
# them, as a reader who follows it from the top would: in one shell, on a
# fresh lab in a private folder (the shell's HOME and the folder it starts
# in, where build/ is the build tree), each block after the ones before it.
#
# Which blocks are commands: every indented block (outside ``` fences)
# whose commands each begin with build/bin/ (the lab's programs, acting on
# the lab of $ZV_LAB_DIR) or export. Any other block is marked, by a comment
# that the README's reader does not see, as the last line before it (past
# one blank line):
#   <!-- output -->             what a program prints, not commands;
#   <!-- not run: <reason> -->  commands that need what a test cannot
#                               have (a real router, another host, a
#                               database server, root's settings of the
#                               whole machine, the suite itself); the
#                               reason is printed.
# A marker may stand before a block of the lab's commands too. A block
# neither of them nor marked is an error, and nothing of it runs; so is a
# marker before no block. Every command run must end with status 0; one
# that does not fails the test, named with its line of the README, what it
# wrote and its block.
#
# Nothing the commands send leaves the test's own network namespace, which
# has a loopback alone (for an ordinary user, in a user namespace that maps
# the user alone, one that stays down): the lab's own namespaces are made
# inside it.
# Arguments: the source tree, the build tree.
set -eu
readme=$(realpath "$1")/README.md
build=$(realpath "$2")
work=$(mktemp -d)
home=$work/home
stop_lab() {
    [ -d "$home/lab" ] && ZV_LAB_DIR=$home/lab "$build/bin/zvlab" service stop >/dev/null 2>&1
    rm -rf "$work"
}
trap stop_lab EXIT
mkdir "$home"
ln -s "$build" "$home/build"

# The blocks: for each, "<number> <line> <kind>" in blocks (kind: run,
# output, or the reason it is not run), its lines in block.<number>; and
# for each command of a block to run, its line and text in commands.
awk -v dir="$work" '
    function close_block() {
        if (!open) return
        open = 0
        kind = "run"
        if (marker ~ /^<!-- output -->$/) kind = "output"
        else if (marker ~ /^<!-- not run: .+ -->$/) kind = substr(marker, 15, length(marker) - 18)
        print n, first, kind >(dir "/blocks")
        marker_line = 0
    }
    /^```/ { close_block(); fence = !fence; next }
    fence { next }
    {
        line = $0
        if (open && match(line, "^" indent) && line ~ /[^ ]/) {
            print line >(dir "/block." n)
            next
        }
        close_block()
        if (previous_blank && match(line, /^    +/)) {
            n++; open = 1; first = NR
            indent = substr(line, 1, RLENGTH)
            print line >(dir "/block." n)
            marker = last_text
            next
        }
        if (marker_line && line ~ /[^ ]/ && !(line ~ /^ *<!--/)) {
            printf "a marker stands before no block at README.md:%d\n", marker_line >(dir "/errors")
            marker_line = 0
        }
        if (line ~ /^ *<!-- (output|not run: .+) -->$/) marker_line = NR
        previous_blank = line !~ /[^ ]/
        if (!previous_blank) { last_text = line; sub(/^ +/, "", last_text) }
    }
    END { close_block(); if (marker_line) printf "a marker stands before no block at README.md:%d\n", marker_line >(dir "/errors") }
' "$readme"
[ -s "$work/blocks" ] || { echo "FAIL: no indented block in $readme" >&2; exit 1; }
failed=0
if [ -s "$work/errors" ]; then
    sed 's/^/FAIL: /' "$work/errors" >&2
    failed=1
fi

# Each command with its line: a line that ends with a backslash goes on
# with the next; comment lines are no commands.
: >"$work/commands"
while read -r number first kind; do
    [ "$kind" = run ] || continue
    awk -v first="$first" -v number="$number" '
        { sub(/^    /, "") }
        text != "" { text = text "\n" $0 } text == "" { text = $0; at = first + NR - 1 }
        /\\$/ { next }
        { if (text !~ /^ *#/) { gsub(/\n/, "\035", text); print number, at, text } text = "" }
    ' "$work/block.$number" >"$work/block.$number.commands"
    if awk '$3 != "export" && $3 !~ /^build\/bin\// { exit 1 }' "$work/block.$number.commands"; then
        cat "$work/block.$number.commands" >>"$work/commands"
    else
        echo "FAIL: README.md:$first: a block of other commands than build/bin/... and export, with no" \
            "<!-- output --> or <!-- not run: <reason> --> before it: not run" >&2
        failed=1
    fi
done <"$work/blocks"

# One shell runs them all, each followed by a mark with its status.
{
    echo 'exec 2>&1'
    while read -r number at text; do
        printf '%s\n' "$text" | tr '\035' '\n'
        echo 'zv_status=$?; printf "\036%s\036" "$zv_status"'
    done <"$work/commands"
} >"$work/run.sh"
if [ "$(id -u)" -eq 0 ]; then
    set -- unshare --net sh -c '/usr/sbin/ip link set lo up && exec "$@"' sh
else
    set -- unshare --user --map-current-user --net
fi
(cd "$home" && HOME=$home ZV_LAB_DIR=$home/lab "$@" sh "$work/run.sh" </dev/null >"$work/output") || true
awk -v dir="$work" 'BEGIN { RS = "\036"; ORS = "" } NR % 2 { print >(dir "/got." (NR + 1) / 2); next } { print >(dir "/status." NR / 2) }' \
    "$work/output"

i=0
while read -r number at text; do
    i=$((i + 1))
    status=$(cat "$work/status.$i" 2>/dev/null || echo "none: the shell ended before it")
    [ "$status" = 0 ] && continue
    failed=1
    block_line=$(awk -v n="$number" '$1 == n { print $2 }' "$work/blocks")
    echo "FAIL: README.md:$at: $(printf '%s' "$text" | tr '\035' '\n') ended with status $status, having written:
$(cat "$work/got.$i" 2>/dev/null)
in the block at README.md:$block_line:
$(cat "$work/block.$number")
" >&2
done <"$work/commands"
while read -r number first kind; do
    case $kind in run | output) ;; *) echo "not run, README.md:$first: $kind" ;; esac
done <"$work/blocks"
[ "$i" -gt 0 ] || { echo "FAIL: the README has no command to run" >&2; failed=1; }
[ "$failed" -eq 0 ] || exit 1
echo "README commands: $i commands of $(grep -c ' run$' "$work/blocks") blocks run, in a fresh lab, each with status 0"
