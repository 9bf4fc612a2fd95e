#!/bin/sh
# Makes the two Debian packages into <directory> (default build/packages):
#   zarvel-lab    the stand-in lab, from a standin build;
#   zarvel-tools  the tools, from a build for the system platform, linked
#                 against the libraries of that very zarvel-lab package by
#                 their sonames, with no RUNPATH.
# LAB_BUILD names the standin build tree to package the lab from (default
# build/package-lab, configured here when it is not yet); TOOLS_BUILD the
# tree of the system-platform build (default build/package-tools).
set -eu
source_dir=$(realpath "$(dirname "$0")/..")
# Paths given are taken from where the script was started; the defaults lie
# in the source tree.
out=$(realpath -m "${1:-$source_dir/build/packages}")
lab_build=$(realpath -m "${LAB_BUILD:-$source_dir/build/package-lab}")
tools_build=$(realpath -m "${TOOLS_BUILD:-$source_dir/build/package-tools}")
cd "$source_dir"

scripts/deps.sh package
mkdir -p "$out"
rm -f "$out"/zarvel-lab_*.deb "$out"/zarvel-tools_*.deb

# Runs cpack in a build tree; what it says is shown only when it fails.
package() {
    (cd "$1" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
}

[ -f "$lab_build/CMakeCache.txt" ] || cmake -S . -B "$lab_build" -DZV_TESTS=OFF >/dev/null
cmake --build "$lab_build" -j"$(nproc)" >/dev/null
package "$lab_build"
lab_package=$(ls "$out"/zarvel-lab_*.deb)

# The tools are built against what zarvel-lab installs, unpacked here: the
# same sonames as the real lab's libraries.
lab_root=$tools_build/lab-root
rm -rf "$lab_root"
mkdir -p "$lab_root"
dpkg-deb -x "$lab_package" "$lab_root"
# Tools that load sanitized libraries need the sanitizers' runtime themselves.
sanitize=$(sed -n 's/^ZV_SANITIZE:BOOL=//p' "$lab_build/CMakeCache.txt")
cmake -S . -B "$tools_build" -DZV_PLATFORM=system -DZV_LAB_RUNPATH=OFF -DCMAKE_PREFIX_PATH="$lab_root/usr" \
    -DZV_SANITIZE="${sanitize:-OFF}" >/dev/null
cmake --build "$tools_build" -j"$(nproc)" >/dev/null
package "$tools_build"
rm -rf "$out/_CPack_Packages" "$out/cpack.log"
ls "$out"/zarvel-lab_*.deb "$out"/zarvel-tools_*.deb
