#!/usr/bin/env bash
# The benchmarks in one command: installs what they need, builds the service in release mode, and measures
# it side by side with mcp-hub and the official SDK client talking to the same MCP server directly.
# Writes bench/results/<UTC date-time>.{json,md,svg} and bench/results/latest.{md,svg}.
#
# Tuning (environment): BENCH_REPS (5), BENCH_SECONDS (2), BENCH_START_REPS (5), BENCH_SERVERS (50),
# BENCH_ONLY (comma list of startup,load,scale,big), BENCH_BUILD_DIR (build/release).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
build=${BENCH_BUILD_DIR:-$repo/build/release}

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }

# Build tools and libraries of the service, then what only the benchmarks use.
if [[ $(id -u) == 0 ]]; then "$repo/scripts/install-deps.sh"; else sudo "$repo/scripts/install-deps.sh"; fi
missing=()
for tool in wrk:wrk ip:iproute2 unshare:util-linux sqlite3:sqlite3 gnuplot:gnuplot-nox; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The pinned peers: mcp-hub, the SDK, server-everything. Reinstalled only when the lockfile changed.
if [[ ! -f $bench/node_modules/.package-lock.json || $bench/package-lock.json -nt $bench/node_modules/.package-lock.json ]]; then
  (cd "$bench" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Configured every time, so that an older build directory picks up the release link settings too.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_STATIC_LINK=ON >/dev/null
cmake --build "$build" --target qel-aiagent-mcp-server -j"$(nproc)"

mkdir -p "$build/bench-tools"
cc -O2 -Wall -Wextra -o "$build/bench-tools/startclock" "$bench/tools/startclock.c"
cc -O2 -Wall -Wextra -o "$build/bench-tools/floorrelay" "$bench/tools/floorrelay.c"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
export BENCH_COMMIT=$(git -C "$repo" describe --always --dirty 2>/dev/null || echo unknown)
export BENCH_COMPILER=$("${compiler:-c++}" --version | head -1)
export BENCH_WRK=$(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)
mkdir -p "$bench/results"
out="$bench/results/$(date -u +%Y-%m-%d-%H%M).json"

# A network namespace with only loopback: mcp-hub listens on every interface and would fetch its marketplace
# if it could; both services see the same conditions. The private /tmp keeps the service's fixed instance
# file apart from any other instance on the machine.
ns=(unshare --net --mount)
[[ $(id -u) == 0 ]] || ns=(unshare --map-root-user --net --mount)
"${ns[@]}" -- bash -c 'set -e; mount -t tmpfs -o mode=1777 tmpfs /tmp; ip link set lo up; exec node "$@"' \
  bench "$bench/driver.mjs" --binary "$build/qel-aiagent-mcp-server" --startclock "$build/bench-tools/startclock" \
  --floorrelay "$build/bench-tools/floorrelay" --out "$out"
