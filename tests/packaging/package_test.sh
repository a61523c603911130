#!/usr/bin/env bash
# Makes the Debian package from a build tree's binaries and checks it (check_package.sh):
#   tests/packaging/package_test.sh BUILD_DIR
# The tree must be configured as scripts/package.sh configures its own (scripts/package.sh
# --cmake-options): then the package holds the binaries the other tests ran.
set -euo pipefail
build=$(realpath "$1")
out=$build/package-test
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
debs=("$out"/qel-aiagent-mcp_*.deb)
exec "$(dirname "$0")/check_package.sh" "${debs[0]}"
