#!/bin/sh
# in_namespace.sh COMMAND [ARGUMENT...]: runs the command, as this same
# process, in a user and mount namespace of its own whose binfmt_misc hands
# 32-bit x86, ARM and s390x programs to qemu-user. The user and group ids
# 0-65535 keep their numbers there, so root and nobody stay who they are.
# Needs root and Linux 6.7 or later; nothing changes outside the namespace.
set -eu
fail() { echo "in_namespace.sh: $*" >&2; exit 125; }
[ "$(id -u)" = 0 ] || fail "needs root, to map the ids 0-65535 into the namespace"
[ $# -gt 0 ] || fail "usage: in_namespace.sh COMMAND [ARGUMENT...]"
qemu=$(command -v qemu-i386-static || command -v qemu-i386) ||
    fail "qemu-user is missing: install qemu-user-static (8.0 or later)"

# The process that runs the command unshares; a sibling still outside writes
# its id maps, which only a process of the outer namespace may do.
pid=$$
outer=$(readlink /proc/self/ns/user)
(
    while [ "$(readlink /proc/$pid/ns/user 2>/dev/null)" = "$outer" ]; do sleep 0.001; done
    echo '0 0 65536' >/proc/$pid/uid_map && echo '0 0 65536' >/proc/$pid/gid_map
) &

i386=':symdef-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F'
exec unshare --user --mount -- /bin/sh -c '
    set -eu
    # /proc shows no size: wait for the text itself.
    until grep -q . /proc/self/uid_map && grep -q . /proc/self/gid_map; do sleep 0.001; done
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
        echo "in_namespace.sh: this kernel gives a namespace no binfmt_misc of its own (Linux 6.7 or later does)" >&2
        exit 125
    }
    printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register
    for conf in /usr/lib/binfmt.d/qemu-aarch64.conf /usr/lib/binfmt.d/qemu-arm.conf /usr/lib/binfmt.d/qemu-s390x.conf; do
        [ ! -f "$conf" ] || cat "$conf" >/proc/sys/fs/binfmt_misc/register
    done
    shift
    exec "$@"
' in_namespace.sh "$i386" "$@"
