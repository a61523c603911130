#!/usr/bin/env bash
# The echo call to MCP 2026-07-28 (modern-only) servers over stdio and Streamable HTTP, beside the same
# servers reached through the 2025 handshake, through the service and by the SDK's dual-era client
# directly (bench/modern.mjs). Needs tests/peers installed (npm ci there), wrk and sqlite3; uses the
# service built in BENCH_BUILD_DIR (build/release), building it when it is missing there.
# Writes bench/results/modern-<UTC date-time>.{json,md}.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
build=${BENCH_BUILD_DIR:-$repo/build/release}
binary=$build/qel-aiagent-mcp-server
if [[ ! -x $binary ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
  cmake --build "$build" --target qel-aiagent-mcp-server -j5
fi
[[ -d $repo/tests/peers/node_modules/@modelcontextprotocol/client ]] || { echo "tests/peers is not installed (npm ci in tests/peers)" >&2; exit 1; }
mkdir -p "$bench/results"
out="$bench/results/modern-$(date -u +%Y-%m-%d-%H%M).json"

# A network namespace with only loopback and a private /tmp, for the service's fixed instance file.
ns=(unshare --net --mount)
[[ $(id -u) == 0 ]] || ns=(unshare --map-root-user --net --mount)
"${ns[@]}" -- bash -c 'set -e; mount -t tmpfs -o mode=1777 tmpfs /tmp; ip link set lo up; exec node "$@"' \
  bench "$bench/modern.mjs" --binary "$binary" --out "$out"
