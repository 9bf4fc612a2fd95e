#!/bin/sh
# Runs a test program once more as an ordinary user (nobody), when the suite
# runs as root: a lab of an ordinary user must be as isolated, ping must
# work, the web interface must serve inside its router and the dashboard
# must answer, as for a lab of root.
#
# The tests name the programs and files they use by their paths in the
# trees. Where nobody cannot reach those (a clone in root's home, or below
# a private folder such as one of mktemp -d), it gets a copy of them at the
# very same paths, in a mount namespace of its own, which goes with the run.
# The program runs in a private folder of nobody's, its HOME and TMPDIR.
# Arguments: the source tree, the build tree, then the program and its
# arguments; any of those that is a file is copied too.
set -eu
source_dir=$1
build=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
    echo "the suite runs as an ordinary user already"
    exit 0
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

if [ -n "${ZV_AS_NOBODY_IN:-}" ]; then
    work=$ZV_AS_NOBODY_IN
    unset ZV_AS_NOBODY_IN
    cd "$work"
    exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" TMPDIR="$work" "$@"
fi

# What the tests use: the built programs, libraries, doubles and the
# dashboard's page, the helper library and the probe beside the lab's test
# program, the test data of the source tree, the lab's sources, whose layout
# they check, the completion and man pages, which they hold against
# zvlab's help, and the README, whose settings table they hold against the
# lab's.
needed="$build/bin $build/sbin $build/lib $build/libexec $build/doubles $build/share
$build/tests/libzv_no_groups.so $build/tests/zv_router_probe $source_dir/tests $source_dir/lab
$source_dir/completion $source_dir/man $source_dir/README.md"
for argument; do
    [ -f "$argument" ] && needed="$needed $argument"
done
work=$(mktemp -d -p /tmp)
trap 'rm -rf "$work"' EXIT
chown 65534:65534 "$work"

# The outermost directory on the way to a path that nobody may not pass.
closed_on_the_way() {
    way=""
    for part in $(printf '%s\n' "$1" | tr '/' ' '); do
        way="$way/$part"
        as_nobody test -x "$way" || { echo "$way"; return; }
    done
}

closed=""
for path in $needed; do
    [ -e "$path" ] || continue
    directory=$(closed_on_the_way "$(dirname "$path")")
    [ -n "$directory" ] || continue
    case " $closed " in *" $directory "*) ;; *) closed="$closed $directory" ;; esac
    mkdir -p "$work/view$(dirname "$path")"
    cp -a "$path" "$work/view$path"
done
status=0
if [ -z "$closed" ]; then
    ZV_AS_NOBODY_IN=$work sh "$0" "$source_dir" "$build" "$@" || status=$?
    exit "$status"
fi
for directory in $closed; do
    echo "nobody cannot enter $directory: the tests run on a copy of what they use, at the same paths"
done
chmod -R a+rX "$work/view"
# The bind mounts name the closed directories, the program follows them.
unshare --mount --propagation private sh -c '
    view=$1 script=$2 source_dir=$3 build=$4 closed=$5
    shift 5
    for directory in $closed; do mount --bind "$view$directory" "$directory"; done
    exec sh "$script" "$source_dir" "$build" "$@"' \
    sh "$work/view" "$0" "$source_dir" "$build" "$closed" "$@" || status=$?
exit "$status"
