#!/usr/bin/env bash
# Runs a test command in namespaces of its own, so that tests that start the service run side by side
# and beside this user's own running service without seeing any of them: a private /tmp (the instance
# file is per user and lives there), a private loopback (the service's port, the peers' ports) and a
# private layer over /usr/share (where the system-wide configuration directory lives, which some
# tests create).
#
# Root gets the namespaces directly. Any other user gets them in a user namespace where that user is
# root; with subordinate ids (newuidmap from the uidmap package, and a range of the user in
# /etc/subuid and /etc/subgid) the namespace also holds the other users the permission tests act as
# (nobody and a few more); without, it holds only root.
#
#   isolated.sh [--keep DIR]... COMMAND [ARG...]
#       runs COMMAND isolated. Directories under /tmp that the run needs (the source tree of this
#       script always, each DIR given) are mounted into the private /tmp at their own place.
#       Where no namespace can be made (a container that forbids them), runs COMMAND as it is, and
#       refuses to while a service of this user runs, since the tests would take its instance file.
#   isolated.sh --check
#       succeeds when isolation works here; on standard output, what is missing for the tests that
#       act as other users, when that is missing.
set -euo pipefail
source_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

# Inside the namespaces: "$1" kept directories follow, then the command.
isolate='set -e
count=$1; shift
kept=("${@:1:count}"); shift "$count"
# The /tmp of the machine stays reachable through a descriptor; mount must not resolve that to a path,
# which by then names the private /tmp.
exec {machine_tmp}</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
for dir in "${kept[@]}"; do
  mkdir -p "$dir"
  mount --no-canonicalize --bind "/proc/self/fd/$machine_tmp${dir#/tmp}" "$dir"
done
exec {machine_tmp}<&-
# A TMPDIR of its own under /tmp (pam_tmpdir gives one) is there again, empty.
[[ ${TMPDIR:-} != /tmp/?* ]] || mkdir -p -m 1777 "$TMPDIR"
mkdir -p /tmp/.isolated/usr-share /tmp/.isolated/work
mount -t overlay overlay -o lowerdir=/usr/share,upperdir=/tmp/.isolated/usr-share,workdir=/tmp/.isolated/work /usr/share
ip link set lo up
exec "$@"'

# The unshare options that work here, in order of preference; none when no namespace can be made.
namespaces() {
  local candidates=("--net --mount")
  [[ $(id -u) == 0 ]] || candidates=("--map-root-user --map-auto --net --mount" "--map-root-user --net --mount")
  for options in "${candidates[@]}"; do
    # shellcheck disable=SC2086
    if unshare $options -- bash -c "$isolate" isolated 0 true 2>/dev/null; then
      echo "$options"
      return
    fi
  done
}

options=$(namespaces)
if [[ ${1:-} == --check ]]; then
  [[ -n $options ]] || exit 1
  if [[ $options != *--map-auto* && $(id -u) != 0 ]]; then
    echo "no subordinate ids for $(id -un): the tests that act as other users need newuidmap (package uidmap) and ranges in /etc/subuid and /etc/subgid"
  fi
  exit 0
fi

keep=("$source_tree")
while [[ ${1:-} == --keep ]]; do
  keep+=("$(realpath -m "$2")")
  shift 2
done
# Only what lies under /tmp is hidden; a directory inside another kept one comes along with it.
kept=()
for dir in "${keep[@]}"; do
  [[ $dir == /tmp/?* && -d $dir ]] || continue
  for other in "${keep[@]}"; do
    [[ $other == "$dir" || $dir != "$other"/* ]] || continue 2
  done
  kept+=("$dir")
done

if [[ -n $options ]]; then
  # shellcheck disable=SC2086
  exec unshare $options -- bash -c "$isolate" isolated "${#kept[@]}" "${kept[@]}" "$@"
fi

instance=/tmp/qel-ai-agent-$(id -u)/mcp/server.json
if pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$instance" 2>/dev/null) && [[ -n $pid ]] &&
   [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == *agent-mcp-server* ]]; then
  echo "isolated.sh: no namespaces can be made here, and the service of $(id -un) runs (pid $pid, $instance);" \
       "the tests would take its instance file: stop it first" >&2
  exit 1
fi
exec "$@"
