#!/usr/bin/env bash
# Runs a test executable in mount and network namespaces of its own: a private /tmp (the service's
# instance file is per user and lives there) and a private loopback (the service's random port, the
# peers' ports), so that end-to-end tests can run side by side without seeing each other's service.
# Without the right to make namespaces (not root, or inside a container that forbids them) the
# command runs as it is, and the tests' lock on /tmp keeps the services one at a time.
set -euo pipefail
if [[ $(id -u) == 0 ]] && unshare --net --mount true 2>/dev/null; then
  exec unshare --net --mount -- bash -c \
    'set -e; mount -t tmpfs -o mode=1777 tmpfs /tmp; ip link set lo up; exec "$@"' isolated "$@"
fi
exec "$@"
