#!/bin/sh
# Runs the lab's tests once more as an ordinary user (nobody), when the
# suite runs as root: the routers must be as isolated, ping must work, and
# the web interface must serve inside its router, for a lab of either.
#
# The tests name the programs and files they use by their paths in the
# trees. Where nobody cannot reach those (a clone in root's home, or below
# a private folder such as one of mktemp -d), it gets a copy of them at the
# very same paths, in a mount namespace of its own, which goes with the run.
# Arguments: the lab's test program, the source tree and the build tree.
set -eu
tests=$1
source_dir=$2
build=$3
if [ "$(id -u)" -ne 0 ]; then
    echo "the suite runs as an ordinary user already"
    exit 0
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

if [ "${4:-}" = --run ]; then
    cd "$5"
    exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$5" TMPDIR="$5" "$tests"
fi

# What the tests use: the built programs, libraries and doubles, the helper
# library and the probe beside the test program, the test data of the source
# tree, the lab's sources, whose layout they check, and the completion and
# man pages, which they hold against zvlab's help.
needed="$build/bin $build/sbin $build/lib $build/libexec $build/doubles $tests
$(dirname "$tests")/libzv_no_groups.so $(dirname "$tests")/zv_router_probe $source_dir/tests $source_dir/lab
$source_dir/completion $source_dir/man"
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
if [ -z "$closed" ]; then
    exec sh "$0" "$tests" "$source_dir" "$build" --run "$work"
fi
for directory in $closed; do
    echo "nobody cannot enter $directory: the tests run on a copy of what they use, at the same paths"
done
chmod -R a+rX "$work/view"
status=0
unshare --mount --propagation private sh -c '
    view=$1 script=$2 tests=$3 source_dir=$4 build=$5 work=$6
    shift 6
    for directory; do mount --bind "$view$directory" "$directory"; done
    exec sh "$script" "$tests" "$source_dir" "$build" --run "$work"' \
    sh "$work/view" "$0" "$tests" "$source_dir" "$build" "$work" $closed || status=$?
exit "$status"
