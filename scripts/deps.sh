#!/bin/sh
# Installs the Debian packages the build, the stand-in lab and the tests
# need, when any is missing.
set -eu

packages="cmake g++ make pkg-config libsqlite3-dev libgtest-dev bubblewrap iputils-ping curl openssl libcpp-httplib-dev
scdoc mandoc man-db dpkg-dev bash-completion psmisc iproute2 clang libclang-rt-dev nlohmann-json3-dev
libssh-dev openssh-server openssh-client socat postgresql libpq-dev tcpdump"

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

echo "Installing Debian packages:$missing"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo="sudo -n"
else
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root: apt-get install$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing
