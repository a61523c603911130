#!/usr/bin/env bash
# Builds the service (release) and runs it in the foreground. Environment variables pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_STATIC_LINK=ON >/dev/null
cmake --build build/release --target qel-aiagent-mcp-server -j"$(nproc)"
exec build/release/qel-aiagent-mcp-server
