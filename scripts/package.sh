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
cd "$(dirname "$0")/.."

scripts/deps.sh
out=$(realpath -m "${1:-build/packages}")
lab_build=${LAB_BUILD:-build/package-lab}
tools_build=$(realpath -m "${TOOLS_BUILD:-build/package-tools}")
mkdir -p "$out"
rm -f "$out"/zarvel-lab_*.deb "$out"/zarvel-tools_*.deb

[ -f "$lab_build/CMakeCache.txt" ] || cmake -S . -B "$lab_build" -DZV_TESTS=OFF >/dev/null
cmake --build "$lab_build" -j"$(nproc)" >/dev/null
(cd "$lab_build" && cpack -G DEB -B "$out" >/dev/null)
lab_package=$(ls "$out"/zarvel-lab_*.deb)

# The tools are built against what zarvel-lab installs, unpacked here: the
# same sonames as the real lab's libraries.
lab_root=$tools_build/lab-root
rm -rf "$lab_root"
mkdir -p "$lab_root"
dpkg-deb -x "$lab_package" "$lab_root"
cmake -S . -B "$tools_build" -DZV_PLATFORM=system -DZV_LAB_RUNPATH=OFF -DCMAKE_PREFIX_PATH="$lab_root/usr" \
    >/dev/null
cmake --build "$tools_build" -j"$(nproc)" >/dev/null
(cd "$tools_build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/zarvel-lab_*.deb "$out"/zarvel-tools_*.deb
