#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that
# several collectors (each on the fixed port 8820) and their peers can run at once.
# Without the right to create one (RANVEX_NO_NETNS=1, or unshare refused), the command
# runs in the host's namespace.
if [ "${RANVEX_NO_NETNS:-0}" != 1 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
