#!/usr/bin/env bash
# Profiles the release build under one route's load, in a loopback-only namespace with a private /tmp.
#   bench/profile.sh ping|call|query [connections] [seconds]      (perf data stays in build/release/profile/)
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
build=${BENCH_BUILD_DIR:-$(dirname "$bench")/build/release}
mkdir -p "$build/profile"
unshare --net --mount -- bash -c 'set -e; mount -t tmpfs -o mode=1777 tmpfs /tmp; ip link set lo up; exec node "$@"' \
  profile "$bench/profile.mjs" --binary "$build/qel-aiagent-mcp-server" --route "${1:-ping}" \
  --connections "${2:-1}" --seconds "${3:-5}" --out "$build/profile"
