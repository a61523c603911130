#!/usr/bin/env bash
# Two builds of the service side by side on the echo call (see ab.mjs):
#   bench/ab.sh OLD-BINARY NEW-BINARY
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
unshare --net --mount -- bash -c 'set -e; mount -t tmpfs -o mode=1777 tmpfs /tmp; ip link set lo up; exec node "$@"' \
  ab "$bench/ab.mjs" "$(realpath "$1")" "$(realpath "$2")"
