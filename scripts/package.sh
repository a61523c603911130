#!/usr/bin/env bash
# Builds the Debian package qel-aiagent-mcp_<version>_<arch>.deb into build/package/.
#   scripts/package.sh            build it
#   scripts/package.sh --check    build it, then check it (tests/packaging/check_package.sh)
#   scripts/package.sh --cmake-options
#                                 print the configure options of a package build, one a line (the
#                                 test run builds its optimised suite with them and checks the
#                                 package made from that tree)
#
# The package is linked against the system's shared libraries (not the static release link of
# scripts/run.sh): security updates of OpenSSL and SQLite then reach it, and dpkg-shlibdeps
# computes its dependencies from them.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
print_options=0
for option in "$@"; do
  case "$option" in
    --check) check=1 ;;
    --cmake-options) print_options=1 ;;
    *) echo "package.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
build=${QEL_PACKAGE_BUILD_DIR:-build/package}

# Debian's compiler and linker hardening (fortified functions, stack protector, full RELRO with
# immediate binding), as dpkg-buildflags gives them to every package build. Without its -g: the
# package's binaries are stripped and no debug-symbol package is made, so the debug information
# would only cost compile time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags=$(dpkg-buildflags --get CPPFLAGS)
for flag in $(dpkg-buildflags --get CXXFLAGS); do
  [[ $flag == -g ]] || cxxflags+=" $flag"
done
options=(-DQEL_STATIC_LINK=OFF -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$cxxflags"
         "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
if ((print_options)); then
  printf '%s\n' "${options[@]}"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/qel-aiagent-mcp_*.deb | head -n1)
echo "built $deb"
if ((check)); then
  # Isolated as the tests are: the check starts the unpacked service.
  tests/support/isolated.sh --keep "$build" tests/packaging/check_package.sh "$deb"
fi
