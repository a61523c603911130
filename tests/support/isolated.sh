#!/usr/bin/env bash
# Runs a test executable in mount and network namespaces of its own, so that end-to-end tests can run
# side by side without seeing each other's service: a private /tmp (the instance file is per user and
# lives there), a private loopback (the service's random port, the peers' ports) and a private layer
# over /usr/share (where the system-wide configuration directory lives, which some tests create).
#
#   isolated.sh COMMAND [ARG...]   runs COMMAND isolated, or as it is where namespaces cannot be made
#                                  (not root, or a container that forbids them); the tests' lock on
#                                  /tmp then keeps the services one at a time
#   isolated.sh --check            succeeds when isolation works here
set -euo pipefail
isolate='set -e
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /tmp/.isolated/usr-share /tmp/.isolated/work
mount -t overlay overlay -o lowerdir=/usr/share,upperdir=/tmp/.isolated/usr-share,workdir=/tmp/.isolated/work /usr/share
ip link set lo up
exec "$@"'
can_isolate() { [[ $(id -u) == 0 ]] && unshare --net --mount -- bash -c "$isolate" isolated true 2>/dev/null; }

if [[ ${1:-} == --check ]]; then
  can_isolate
  exit
fi
if can_isolate; then
  exec unshare --net --mount -- bash -c "$isolate" isolated "$@"
fi
exec "$@"
