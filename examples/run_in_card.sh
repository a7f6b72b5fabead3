#!/usr/bin/env bash
# run_in_card.sh SIZE COMMAND...: runs COMMAND on a private card: in a mount namespace of its
# own (a user namespace too when not root), with a tmpfs over /mnt and a fresh tmpfs of SIZE at
# /mnt/mmc. Nothing of the machine's own /mnt is reachable from COMMAND.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    export DCF_OUTER_NS
    DCF_OUTER_NS=$(readlink /proc/self/ns/mnt)
    exec unshare --mount --propagation private "${userns[@]}" bash "$0" --inside "$@"
fi
shift
size=$1
shift
if [ "$(readlink /proc/self/ns/mnt)" = "$DCF_OUTER_NS" ]; then
    echo "run_in_card: not in a mount namespace of its own; refusing to touch /mnt/mmc" >&2
    exit 1
fi
mount -t tmpfs -o size=1m,mode=0755 dcf-mnt /mnt
mkdir /mnt/mmc
mount -t tmpfs -o "size=$size,mode=0755" dcf-card /mnt/mmc
[ "$(stat -f -c %T /mnt/mmc)" = tmpfs ]
"$@"
