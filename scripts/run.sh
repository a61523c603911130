#!/usr/bin/env bash
# Builds the service and the built-in server (release) and runs the service in the foreground.
# Environment variables pass through.
#
# The service starts its built-in server "qel-mcp" by the fixed path below. Run as root, this
# script installs the built one there (unless the Debian package owns that file); as another user
# it says how to, and the service still runs, with "qel-mcp" failing to start until it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_STATIC_LINK=ON >/dev/null
cmake --build build/release --target qel-aiagent-mcp-server qel-mcp-servers -j"$(nproc)"

builtin=/usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers
if [[ $(id -u) == 0 ]]; then
  if dpkg-query -S "$builtin" >/dev/null 2>&1; then
    echo "run.sh: $builtin belongs to an installed package; leaving it as it is" >&2
  else
    install -D -m 0755 build/release/qel-mcp-servers "$builtin"
  fi
elif [[ ! -x $builtin ]]; then
  echo "run.sh: the built-in server is not installed; to install it:" >&2
  echo "  sudo install -D -m 0755 build/release/qel-mcp-servers $builtin" >&2
fi
exec build/release/qel-aiagent-mcp-server
