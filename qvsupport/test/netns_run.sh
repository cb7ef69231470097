#!/bin/sh
# netns_run.sh PROGRAM [ARGS...]: runs PROGRAM in a network namespace of its
# own with only loopback up (root only; 77 = skipped otherwise).
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
exec unshare -n sh -c 'ip link set lo up && QV_IN_NETNS=1 exec "$@"' netns "$@"
