#!/usr/bin/env bash
# Builds the Debian package qel-aiagent-mcp_<version>_<arch>.deb into build/package/.
#   scripts/package.sh            build it
#   scripts/package.sh --check    build it, then check it (tests/packaging/check_package.sh)
#
# The package is linked against the system's shared libraries (not the static release link of
# scripts/run.sh): security updates of OpenSSL and SQLite then reach it, and dpkg-shlibdeps
# computes its dependencies from them.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
for option in "$@"; do
  case "$option" in
    --check) check=1 ;;
    *) echo "package.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
build=${QEL_PACKAGE_BUILD_DIR:-build/package}

# Debian's compiler and linker hardening (fortified functions, stack protector, full RELRO with
# immediate binding), as dpkg-buildflags gives them to every package build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_STATIC_LINK=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/qel-aiagent-mcp_*.deb | head -n1)
echo "built $deb"
if ((check)); then
  tests/packaging/check_package.sh "$deb"
fi
