#!/bin/sh
# A real OpenSSH server for the tests, standing for a real router: in user,
# mount, PID and network namespaces of its own, with its own host key and
# account files, so that the control host's accounts and sshd settings stay
# untouched and it runs for an ordinary user as for root. Its sshd listens
# on port 22 of its own loopback, which a bridge makes 127.0.0.1:<port> of
# the host. The account "router" logs in with the password whose hash is
# in <dir>/etc/shadow; its PATH leads with <dir>/bin.
# Usage: server.sh <dir> <port> <no_groups.so>   (runs until its process group is ended)
set -eu
dir=$1
port=$2
shim=$3
rm -f "$dir/sshd.sock"
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,nodelay" "UNIX-CONNECT:$dir/sshd.sock" &
exec unshare --user --map-root-user --mount --pid --net --uts --ipc --fork --kill-child --mount-proc \
    sh -c '
        set -eu
        dir=$1
        mount --bind "$dir/etc" /etc
        mount --bind "$dir/var" /var
        mount -t tmpfs tmpfs /run
        mkdir -m 0755 /run/sshd
        ip link set lo up
        socat "UNIX-LISTEN:$dir/sshd.sock,fork,mode=600" TCP:127.0.0.1:22,nodelay &
        LD_PRELOAD=$2 exec /usr/sbin/sshd -D -e -f /etc/ssh/sshd_config 2>>"$dir/sshd.log"
    ' server "$dir" "$shim"
