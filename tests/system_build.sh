#!/bin/sh
# Builds the tools with ZV_PLATFORM=system from a tree that holds only the
# tool suite (no stand-in lab, no tests), against the stand-in libraries
# installed under a prefix as the lab's own would be, and runs them there.
# Arguments: the source tree, the standin build tree, and ON when that
# build was made with the sanitizers (the tools then are too, as the
# libraries they load need the sanitizers' runtime).
set -eu
source_dir=$1
standin_build=$2
sanitize=${3:-OFF}
work=$(mktemp -d)
# The lab's service stopped first, which unmounts its routers' disks.
trap '[ ! -d "$work/labdir" ] || "$work/lab/bin/zvlab" service stop >/dev/null 2>&1; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The lab component alone: the stand-in libraries and zvlab, no tool.
cmake --install "$standin_build" --prefix "$work/lab" --component lab >/dev/null
[ -f "$work/lab/lib/libzv_cspipe.so" ] || fail "the lab component lacks libzv_cspipe.so"
if ls "$work"/lab/bin/zv_* >/dev/null 2>&1; then fail "the lab component holds tools"; fi
[ -f "$work/lab/share/man/man1/zvlab.1" ] || fail "the lab component lacks zvlab(1)"

mkdir "$work/src"
cp -r "$source_dir/CMakeLists.txt" "$source_dir/lib" "$source_dir/api" "$source_dir/common" "$source_dir/cmake" \
    "$source_dir/man" "$source_dir/completion" "$source_dir/packaging" "$work/src/"
cmake -S "$work/src" -B "$work/build" -DZV_PLATFORM=system -DCMAKE_PREFIX_PATH="$work/lab" -DZV_WERROR=ON \
    -DZV_SANITIZE="$sanitize" >/dev/null
cmake --build "$work/build" -j4 >/dev/null
cmake --install "$work/build" --prefix "$work/tools" >/dev/null

for tool in zv_remote zv_sim zv_interface zv_checkproduct zv_port; do
    [ -x "$work/tools/bin/$tool" ] || fail "$tool not installed"
    [ -f "$work/tools/share/man/man1/$tool.1" ] || fail "$tool(1) not installed"
    [ -f "$work/tools/share/bash-completion/completions/$tool" ] || fail "the completion of $tool not installed"
done
readelf -d "$work/tools/bin/zv_remote" | grep -q 'NEEDED.*libzv_cspipe' || fail "zv_remote does not link libzv_cspipe"
readelf -d "$work/tools/bin/zv_sim" | grep -q 'NEEDED.*libzv_database' || fail "zv_sim does not link libzv_database"
if readelf -d "$work/tools/bin/zv_port" | grep -q 'NEEDED.*libzv_'; then fail "zv_port links a lab library"; fi

export ZV_LAB_DIR="$work/labdir"
"$work/lab/bin/zvlab" create >/dev/null
"$work/lab/bin/zvlab" add 7 >/dev/null
"$work/lab/bin/zvlab" product 7 XR-500
out=$("$work/tools/bin/zv_remote" 7 'echo from the router')
[ "$out" = "from the router" ] || fail "zv_remote printed: $out"
out=$("$work/tools/bin/zv_checkproduct" 7)
[ "$out" = "XR-500" ] || fail "zv_checkproduct printed: $out"
echo "system build: tools built against the installed libraries and run"
