#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that
# several collectors (each on the fixed port 8820) and their peers can run at once,
# and a test may add interfaces and namespaces of its own (RANVEX_NETNS=1 tells it so).
# Without root, the namespace comes with a user namespace that maps the caller to root.
# Without the right to create one (RANVEX_NO_NETNS=1, or unshare refused), the command
# runs in the host's namespace.
inner='ip link set lo up && RANVEX_NETNS=1 && export RANVEX_NETNS && exec "$@"'
if [ "${RANVEX_NO_NETNS:-0}" != 1 ]; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c "$inner" sh "$@"
  fi
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn sh -c "$inner" sh "$@"
  fi
fi
exec "$@"
