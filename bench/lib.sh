# shellcheck shell=sh disable=SC2154,SC2034
# What the bench scripts share; sourced, with $work (their scratch folder)
# set and the build in build/.

# The bare sandbox with the mounts each request had before the lab
# service (a new sandbox per request), running `sh -c true` as router <id>
# of the lab at $ZV_LAB_DIR would.
bare_sandbox() {  # id
    mkdir -p "$work/tmp"
    echo "/usr/bin/bwrap --ro-bind / / --tmpfs $(realpath "$ZV_LAB_DIR") --dev /dev --proc /proc --tmpfs /run
    --ro-bind $PWD/build/libexec/zarvel/router /run/zarvel/bin --bind $ZV_LAB_DIR/routers/$1/etc /etc
    --bind $ZV_LAB_DIR/routers/$1/var /var --bind $work/tmp /tmp --chdir / --unshare-uts --hostname router$1
    --new-session -- /bin/sh -c true"
}

# A real sshd of the bench's own on loopback, with a key of its own in
# $work/home/.ssh; sets ssh_port, ssh_group (its process group, to end)
# and ssh_opts (what reaches it with that key).
start_sshd() {
    ssh_dir="$work/sshd"
    ssh_port=$(shuf -i 20000-60000 -n 1)
    mkdir -p "$ssh_dir/etc/ssh" "$ssh_dir/var" "$ssh_dir/bin" "$work/home/.ssh"
    cp /etc/nsswitch.conf "$ssh_dir/etc/"
    printf 'root:x:0:0:root:/:/bin/sh\nrouter:x:0:0:router:/:/bin/sh\nsshd:x:0:0::/run/sshd:/usr/sbin/nologin\n' \
        >"$ssh_dir/etc/passwd"
    printf 'root:x:0:\n' >"$ssh_dir/etc/group"
    printf 'root:*:19000::::::\nrouter:*:19000::::::\nsshd:*:19000::::::\n' >"$ssh_dir/etc/shadow"
    ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/etc/ssh/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$work/home/.ssh/id_ed25519"
    cp "$work/home/.ssh/id_ed25519.pub" "$ssh_dir/etc/ssh/authorized_keys"
    cat >"$ssh_dir/etc/ssh/sshd_config" <<CONFIG
Port 22
ListenAddress 127.0.0.1
HostKey /etc/ssh/host_key
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile /etc/ssh/authorized_keys
PermitRootLogin yes
StrictModes no
MaxSessions 200
MaxStartups 200
PrintMotd no
CONFIG
    no_groups=$(find build/tests -name 'libzv_no_groups.so' | head -n 1)
    setsid sh tests/lab/ssh/server.sh "$ssh_dir" "$ssh_port" "$PWD/$no_groups" &
    ssh_group=$!
    sleep 1
    ssh_opts="-q -i $work/home/.ssh/id_ed25519 -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$work/known_hosts -o BatchMode=yes -p $ssh_port"
}

# 15 parallel loops of <count> runs of the command; prints requests/s.
loops() {  # count command...
    count=$1
    shift
    began=$(date +%s%N)
    for _ in $(seq 15); do
        (i=0; while [ $i -lt "$count" ]; do "$@" >/dev/null; i=$((i + 1)); done) &
    done
    wait
    ended=$(date +%s%N)
    echo $((15 * count * 1000000000 / (ended - began)))
}
