#!/usr/bin/env bash
# Checks a built Debian package without installing it:
#   tests/packaging/check_package.sh path/to/qel-aiagent-mcp_<version>_<arch>.deb
# - its control fields (name, computed library dependencies) and its lintian report (no errors);
# - its file list with permissions, owners and the unit's enabling link, exactly;
# - unpacked with dpkg-deb -x into a temporary root: every library the binaries need is found,
#   the built-in server answers initialize and tools/list over stdio, and the service starts,
#   answers /ping and /list_servers and stops on /shutdown.
# Needs dpkg-deb, lintian, curl. Takes the end-to-end tests' lock while the service runs, since
# the instance file is per user.
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -z $service_pid ]] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# ---- control fields ------------------------------------------------------------------------------
[[ $(basename "$deb") =~ ^qel-aiagent-mcp_[0-9][^_]*_[a-z0-9]+\.deb$ ]] || fail "file name $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Package) == qel-aiagent-mcp ]] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library (computed dependencies?): $depends"
done

# ---- lintian -------------------------------------------------------------------------------------
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed"
elif ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt" >&2
  fail "lintian reports errors"
else
  # Warnings are shown, not failed on.
  [[ ! -s $work/lintian.txt ]] || sed 's/^/lintian: /' "$work/lintian.txt"
fi

# ---- file list -----------------------------------------------------------------------------------
# "mode owner path[ -> target]" for every entry, sorted.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' |
  sort > "$work/files.txt"
sort > "$work/expected.txt" <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/qel-aiagent-mcp-server
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/qel-ai-agent/
drwxr-xr-x root/root ./usr/lib/qel-ai-agent/qel-mcp-servers/
-rwxr-xr-x root/root ./usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/user/
drwxr-xr-x root/root ./usr/lib/systemd/user/graphical-session.target.wants/
lrwxrwxrwx root/root ./usr/lib/systemd/user/graphical-session.target.wants/qel-aiagent-mcp.service -> ../qel-aiagent-mcp.service
-rw-r--r-- root/root ./usr/lib/systemd/user/qel-aiagent-mcp.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/qel-aiagent-mcp/
-rw-r--r-- root/root ./usr/share/doc/qel-aiagent-mcp/README.md
-rw-r--r-- root/root ./usr/share/doc/qel-aiagent-mcp/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/qel-aiagent-mcp/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/qel-aiagent-mcp-server.1.gz
drwxr-xr-x root/root ./usr/share/qel-ai-agent/
drwxr-xr-x root/root ./usr/share/qel-ai-agent/default-agent/
drwxr-xr-x root/root ./usr/share/qel-ai-agent/default-agent/mcp-servers/
LIST
if ! diff -u "$work/expected.txt" "$work/files.txt" > "$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "file list differs"
fi

# ---- unpacked binaries ---------------------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
service=$root/usr/bin/qel-aiagent-mcp-server
builtin=$root/usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers
for binary in "$service" "$builtin"; do
  if ldd "$binary" | grep -q "not found"; then
    ldd "$binary" >&2
    fail "$(basename "$binary") misses libraries"
  fi
done
grep -q "^ExecStart=/usr/bin/qel-aiagent-mcp-server$" "$root/usr/lib/systemd/user/qel-aiagent-mcp.service" ||
  fail "the unit does not start /usr/bin/qel-aiagent-mcp-server"
# The installed unit names /usr/bin/qel-aiagent-mcp-server, which need not exist on this machine.
if ! "$here/verify_unit.sh" "$root/usr/lib/systemd/user/qel-aiagent-mcp.service" >/dev/null 2>"$work/unit.txt"; then
  if grep -v -e "is not executable" -e "complains about" "$work/unit.txt" | grep -q .; then
    cat "$work/unit.txt" >&2
    fail "systemd-analyze complains about the unit"
  fi
fi

home=$work/home
mkdir -p "$home"
answer=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"check","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' |
  HOME=$home timeout 20 "$builtin") || fail "the built-in server ended with status $?"
[[ $answer == *'"serverInfo":{"name":"qel-mcp-servers"'* ]] || fail "the built-in server did not answer initialize: $answer"
[[ $answer == *'"name":"get_current_time"'* ]] || fail "the built-in server did not list its tools"

instance=/tmp/qel-ai-agent-$(id -u)/mcp/server.json
exec 9>"/tmp/qel-ai-agent-e2e-$(id -u).lock"
flock -w 600 9 || fail "the end-to-end lock stayed taken"
# As root, the service runs in a mount namespace of its own where the package's /usr lies over the
# machine's: it then finds the built-in server at its fixed path, as it will once installed.
in_place=0
if [[ $(id -u) == 0 ]] && unshare -m true 2>/dev/null; then
  in_place=1
  HOME=$home unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && exec /usr/bin/qel-aiagent-mcp-server' \
    sh "$root" > "$work/service.log" 2>&1 &
else
  echo "note: not root, so the unpacked service runs without its built-in server in place"
  HOME=$home "$service" > "$work/service.log" 2>&1 &
fi
service_pid=$!
port=
for _ in $(seq 1 300); do
  if [[ -s $instance ]] && grep -q "\"pid\": *$service_pid" "$instance"; then
    port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$instance")
    break
  fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  cat "$work/service.log" >&2
  fail "the unpacked service did not publish its port"
else
  ping=$(curl -s --max-time 10 "http://127.0.0.1:$port/ping") || true
  [[ $ping == '{"status":"success","message":"pong"}' ]] || fail "/ping answered: $ping"
  servers=$(curl -s --max-time 10 -H 'Content-Type: application/json' -d '{"agent_name":"default-agent"}' \
    "http://127.0.0.1:$port/list_servers") || true
  [[ $servers == '{"servers":["qel-mcp"]}' ]] || fail "/list_servers answered: $servers"
  if ((in_place)); then
    query=$(curl -s --max-time 60 -H 'Content-Type: application/json' \
      -d '{"agent_name":"default-agent","server_names":["qel-mcp"]}' "http://127.0.0.1:$port/query_server") || true
    [[ $query == *'"name":"qel-mcp.get_current_time"'* ]] || fail "/query_server for qel-mcp answered: $query"
    call=$(curl -s --max-time 60 -H 'Content-Type: application/json' \
      -d '{"agent_name":"default-agent","tool_name":"qel-mcp.get_disk_usage","params":{}}' \
      "http://127.0.0.1:$port/call_tool") || true
    [[ $call == *'"isError":false'*'Home directory'* ]] || fail "/call_tool qel-mcp.get_disk_usage answered: $call"
  fi
  curl -s --max-time 10 -X POST "http://127.0.0.1:$port/shutdown" >/dev/null || true
  status=0
  for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$service_pid" || status=$?
  service_pid=
  [[ $status == 0 ]] || fail "the unpacked service ended with status $status"
fi
exec 9>&-

if ((failures)); then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "ok: $deb"
