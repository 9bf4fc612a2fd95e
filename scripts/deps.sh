#!/bin/sh
# Installs the Debian packages that a command of the project needs, when
# any is missing:
#   build    the tools and the stand-in lab, and running them (scripts/demo.sh)
#   package  that, and making the Debian packages (scripts/package.sh)
#   test     that, and the whole test suite (scripts/test.sh)
#   fuzz     that, and clang for the sanitizer and fuzz builds
# With no argument, all of them. Every command also needs the source of
# the simulated routers' shell (see router_shell below).
set -eu
cd "$(dirname "$0")/.."

build="cmake g++ make pkg-config libsqlite3-dev libpq-dev libssh-dev libcpp-httplib-dev nlohmann-json3-dev libseccomp-dev scdoc
iputils-ping curl openssl psmisc iproute2 nftables tcpdump e2fsprogs iperf3 traceroute netcat-openbsd musl-tools autoconf automake dpkg-dev"
package="$build file"
test="$package libgtest-dev bubblewrap mandoc man-db bash-completion openssh-server openssh-client socat postgresql
lintian jq chromium chromium-driver python3-selenium"
fuzz="$test clang libclang-rt-dev"
case ${1:-fuzz} in
build) packages=$build ;;
package) packages=$package ;;
test) packages=$test ;;
fuzz) packages=$fuzz ;;
*)
    echo "usage: scripts/deps.sh [build|package|test|fuzz]" >&2
    exit 1
    ;;
esac

# The simulated routers' shell is the system's own shell, built from its
# Debian source (the installed version, with Debian's patches and options)
# statically on a small C library: a router starts one on every request,
# and this starts in a third of the time (no dynamic loading, no processor
# identification at start). Fetched once into deps/router-shell; the build
# falls back to the system's /bin/sh without it.
router_shell() {
    version=$(dpkg-query -W -f='${Version}' dash)
    [ "$(cat deps/router-shell/.version 2>/dev/null)" = "$version" ] && return 0
    mkdir -p deps
    # Fetched beside its place, to be moved in whole: a build never sees half of it.
    fetch=$(mktemp -d "$PWD/deps/.fetch.XXXXXX")
    # apt's own private state: the system's sources and lists stay as they are.
    mkdir -p "$fetch/lists/partial" "$fetch/cache/archives/partial" "$fetch/parts"
    # The sources are the machine's own, each taken for its source packages.
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$fetch/sources" 2>/dev/null || true
    for list in /etc/apt/sources.list.d/*.list; do
        if [ -f "$list" ]; then sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$fetch/sources"; fi
    done
    for parts in /etc/apt/sources.list.d/*.sources; do
        if [ -f "$parts" ]; then sed 's/^Types:.*/Types: deb-src/' "$parts" >"$fetch/parts/${parts##*/}"; fi
    done
    set -- -q -o Dir::Etc::SourceList="$fetch/sources" -o Dir::Etc::SourceParts="$fetch/parts" \
        -o Dir::State::Lists="$fetch/lists" -o Dir::Cache="$fetch/cache" -o APT::Sandbox::User="$(id -un)"
    # An older version goes either way: it would answer otherwise than /bin/sh.
    rm -rf deps/router-shell
    if (cd "$fetch" && apt-get "$@" update && apt-get "$@" source --download-only "dash=$version" &&
        dpkg-source -x ./dash_*.dsc shell && cd shell && autoreconf -fi && echo "$version" >.version) \
        >"$fetch/log" 2>&1; then
        mv -T "$fetch/shell" deps/router-shell 2>/dev/null || true  # or a run beside this one put it there first
    else
        cat "$fetch/log" >&2
        echo "could not fetch the source of dash $version: the simulated routers use /bin/sh" >&2
    fi
    rm -rf "$fetch"
}

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && router_shell && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo="sudo -n"
else
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "Installing Debian packages:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing
router_shell
