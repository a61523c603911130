#!/usr/bin/env bash
# Checks a systemd user unit with systemd-analyze as the user manager would load it.
#   tests/packaging/verify_unit.sh UNIT-FILE
# systemd-analyze verify ends with status 0 even for unknown keys or unparsable values (it only
# warns), so any line it prints about the unit counts as a failure. The check is tried on a broken
# copy first, so that a systemd-analyze that says nothing cannot pass the real unit unseen.
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed (package systemd)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"

complaints() {
  local file=$1 name output
  name=$(basename "$file")
  output=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$file" 2>&1) || echo "status $?: $output"
  printf '%s\n' "$output" | grep -F "$name" || true
}

mkdir "$work/broken"
sed 's/^KillMode=.*/KillMode=sideways/' "$unit" > "$work/broken/$(basename "$unit")"
if [[ -z $(complaints "$work/broken/$(basename "$unit")") ]]; then
  echo "systemd-analyze did not notice a broken KillMode: the check cannot be trusted" >&2
  exit 1
fi

found=$(complaints "$unit")
if [[ -n $found ]]; then
  echo "systemd-analyze complains about $unit:" >&2
  echo "$found" >&2
  exit 1
fi
echo "ok: $unit"
