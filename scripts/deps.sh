#!/bin/sh
# Installs the Debian packages that a command of the project needs, when
# any is missing:
#   build    the tools and the stand-in lab, and running them (scripts/demo.sh)
#   package  that, and making the Debian packages (scripts/package.sh)
#   test     that, and the whole test suite (scripts/test.sh)
#   fuzz     that, and clang for the sanitizer and fuzz builds
# With no argument, all of them.
set -eu

build="cmake g++ make pkg-config libsqlite3-dev libpq-dev libssh-dev libcpp-httplib-dev nlohmann-json3-dev scdoc
iputils-ping curl openssl psmisc iproute2 tcpdump"
package="$build dpkg-dev file"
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

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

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
