#!/bin/sh
# Makes both Debian packages with scripts/package.sh, the lab's from this
# build tree, into the directory given (where the install and lintian tests
# take them); checks what each holds, unpacks both into a scratch root and
# runs tools from there against a lab set up with that root's zvlab.
# Arguments: the source tree, the standin build tree, the packages' directory.
set -eu
source_dir=$1
build=$2
out=$3
work=$(mktemp -d)
# The lab's service stopped first, which unmounts its routers' disks.
trap '[ ! -d "$work/lab" ] || "$work/root/usr/bin/zvlab" service stop >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

LAB_BUILD=$build TOOLS_BUILD=$work/tools-build "$source_dir/scripts/package.sh" "$out" >/dev/null
tools=$(ls "$out"/zarvel-tools_*_amd64.deb)
lab=$(ls "$out"/zarvel-lab_*_amd64.deb)

dpkg-deb -c "$tools" >"$work/tools.list"
dpkg-deb -c "$lab" >"$work/lab.list"
if grep -q 'libzv_' "$work/tools.list"; then fail "zarvel-tools holds a lab library: $(grep libzv_ "$work/tools.list")"; fi
for library in libzv_cspipe.so libzv_database.so libzv_utils.so; do
    grep -q " ./usr/lib/$library\$" "$work/lab.list" || fail "zarvel-lab lacks /usr/lib/$library"
done
for name in $(sed -n 's|.* \./usr/bin/\(zv_[a-z]*\)$|\1|p' "$work/tools.list"); do
    grep -q " ./usr/share/man/man1/$name.1.gz\$" "$work/tools.list" || fail "zarvel-tools lacks the man page of $name"
    grep -q " ./usr/share/bash-completion/completions/$name\$" "$work/tools.list" ||
        fail "zarvel-tools lacks the completion of $name"
done
[ "$(grep -c ' \./usr/bin/zv_' "$work/tools.list")" -eq 19 ] || fail "zarvel-tools does not hold the 19 tools"
for path in usr/bin/zvlab usr/libexec/zarvel/zvweb usr/libexec/zarvel/zvdashboard usr/libexec/zarvel/router/status usr/share/man/man1/zvlab.1.gz \
    usr/libexec/zarvel/zv_store_postgresql.so \
    usr/share/bash-completion/completions/zvlab usr/sbin/zvlabd usr/share/man/man8/zvlabd.8.gz \
    usr/share/bash-completion/completions/zvlabd usr/lib/systemd/system/zvlabd.service; do
    grep -q " ./$path\$" "$work/lab.list" || fail "zarvel-lab lacks /$path"
done
for package in zarvel-tools zarvel-lab; do
    for path in copyright changelog.gz README.Debian; do
        grep -q " ./usr/share/doc/$package/$path\$" "$work/${package#zarvel-}.list" ||
            fail "$package lacks /usr/share/doc/$package/$path"
    done
done
# The unit names the programs where the package puts them.
dpkg-deb --fsys-tarfile "$lab" | tar -xOf - ./usr/lib/systemd/system/zvlabd.service >"$work/zvlabd.service"
[ "$(grep '^Exec' "$work/zvlabd.service")" = "ExecStartPre=/usr/bin/zvlab create
ExecStart=/usr/sbin/zvlabd" ] || fail "the unit names other programs: $(grep '^Exec' "$work/zvlabd.service")"
# A dependency named twice, bare and with its version, is named once.
duplicated=$(dpkg-deb -f "$lab" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | uniq -d)
[ -z "$duplicated" ] || fail "zarvel-lab depends twice on: $duplicated"
dpkg-deb -f "$tools" Description | grep -q 'libzv_cspipe.so, libzv_database.so, libzv_utils.so' ||
    fail "zarvel-tools' description does not name the sonames"
dpkg-deb -f "$lab" Description | grep -q "only where the real lab's libraries are not" ||
    fail "zarvel-lab's description does not say where not to install it"
if dpkg-deb -f "$tools" Depends | grep -q 'zarvel-lab\|libzv'; then fail "zarvel-tools depends on a lab package"; fi
# libpq is loaded by the PostgreSQL driver's module alone, and still depended on.
dpkg-deb -f "$lab" Depends | grep -q 'libpq5' || fail "zarvel-lab does not depend on libpq5"

root=$work/root
dpkg-deb -x "$tools" "$root"
dpkg-deb -x "$lab" "$root"
for tool in "$root"/usr/bin/zv_*; do
    if readelf -d "$tool" | grep -q 'RUNPATH\|RPATH'; then fail "${tool##*/} has a RUNPATH"; fi
done
readelf -d "$root/usr/bin/zv_remote" | grep -q 'NEEDED.*\[libzv_cspipe.so\]' ||
    fail "zv_remote does not load libzv_cspipe by its soname"

# bash-completion finds a tool's completion where the package put it, by
# the tool's name, when the tool is first completed.
loaded=$(XDG_DATA_DIRS="$root/usr/share" bash -c '. /usr/share/bash-completion/bash_completion &&
    __load_completion zv_updateconf && __load_completion zvlab && __load_completion zvlabd &&
    complete -p zv_updateconf zvlab zvlabd')
[ "$loaded" = "complete -F _zv_updateconf zv_updateconf
complete -F _zvlab zvlab
complete -F _zvlabd zvlabd" ] || fail "bash-completion did not load the packages' completion: $loaded"

# The scratch root's /usr/lib stands for the system's library path.
export ZV_LAB_DIR="$work/lab" LD_LIBRARY_PATH="$root/usr/lib"
"$root/usr/bin/zvlab" create >/dev/null
"$root/usr/bin/zvlab" add 7 >/dev/null
"$root/usr/bin/zvlab" product 7 XR-500
out=$("$root/usr/bin/zv_remote" 7 'echo from the router')
[ "$out" = "from the router" ] || fail "zv_remote from the packages printed: $out"
out=$("$root/usr/bin/zv_checkproduct" 7)
[ "$out" = "XR-500" ] || fail "zv_checkproduct from the packages printed: $out"
status=0
"$root/usr/bin/zv_remote" 7 'exit 3' >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "zv_remote from the packages ended with $status, not the router's 3"
echo "packages: both made, their contents checked, tools run from an unpacked root"
