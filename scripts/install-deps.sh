#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian 12 packages, the tests' npm peers).
set -euo pipefail
cd "$(dirname "$0")/.."

# Options: --with-peers also installs the tests' npm peers; --with-fuzz also installs clang, its
# runtime libraries and lld, which the sanitizer build and the fuzz targets (fuzz/run.sh) need.
with_peers=0
with_fuzz=0
for option in "$@"; do
  case "$option" in
    --with-peers) with_peers=1 ;;
    --with-fuzz) with_fuzz=1 ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

# uidmap: in a test run by another user than root, the tests' user namespaces hold the other users
# they act as through its newuidmap (tests/support/isolated.sh).
packages=(build-essential cmake ninja-build mold pkg-config libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
          libsqlite3-dev libssl-dev libsecret-1-dev libgtest-dev libgmock-dev libcurl4-openssl-dev sqlite3 nodejs npm procps util-linux iproute2
          curl systemd dpkg-dev lintian uidmap)
# The OAuth tests' keyring (a Secret Service on a private session bus), without its desktop extras.
lean_packages=(gnome-keyring dbus-daemon dbus-bin)
if ((with_fuzz)); then
  packages+=(clang libclang-rt-14-dev lld)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian's package; only install it when there is none.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<< "${missing[*]}"
if ((${#missing[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "install-deps.sh: missing packages: ${missing[*]}; install them as root: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
lean_missing=()
for p in "${lean_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || lean_missing+=("$p")
done
if ((${#lean_missing[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "install-deps.sh: missing packages: ${lean_missing[*]}; install them as root: sudo apt-get install --no-install-recommends ${lean_missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${lean_missing[*]}"
  ((${#missing[@]})) || apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${lean_missing[@]}"
fi

if ((with_peers)); then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
