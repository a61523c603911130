#!/usr/bin/env bash
# Soak run (not part of CI): the built service under a long mixed workload of tool calls, queries,
# listings, starts, stops, syncs of changing configuration files and random SIGKILLs of its MCP
# servers. Every SOAK_REPORT_SECONDS it reports the service's open descriptors, resident memory,
# live child processes and the errors so far; at the end it prints a summary and exits non-zero
# when the service died, descriptors or memory grew beyond their bounds, children were left
# behind, or any request went wrong.
#
#   SOAK_MINUTES=30 scripts/soak.sh
#
# Variables: SOAK_MINUTES (default 30), SOAK_REPORT_SECONDS (30), SOAK_CLIENTS (4 parallel request
# loops), SOAK_FD_SLACK (descriptors allowed above the start, 10), SOAK_RSS_SLACK_MIB (50),
# QEL_SERVICE_BINARY (default build/soak/qel-aiagent-mcp-server, built there when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes=${SOAK_MINUTES:-30}
report_every=${SOAK_REPORT_SECONDS:-30}
clients=${SOAK_CLIENTS:-4}
fd_slack=${SOAK_FD_SLACK:-10}
rss_slack_kib=$(( ${SOAK_RSS_SLACK_MIB:-50} * 1024 ))
binary=${QEL_SERVICE_BINARY:-$root/build/soak/qel-aiagent-mcp-server}

if [[ ! -x $binary ]]; then
  cmake -S . -B build/soak -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=OFF >/dev/null
  cmake --build build/soak -j2 --target qel-aiagent-mcp-server
fi
[[ -d tests/peers/node_modules ]] || scripts/install-deps.sh --with-peers
node=$(command -v node)
peers=$root/tests/peers

# The instance file is per user: take the lock the end-to-end tests take, so that none runs beside.
exec 9>"/tmp/qel-ai-agent-e2e-$(id -u).lock"
flock 9

work=$(mktemp -d /tmp/qel-soak-XXXXXX)
home=$work/home
conf=$home/.local/share/quivon/qel-ai-agent/default-agent/mcp-servers
db=$home/.local/share/quivon/qel-ai-assistant/db/basic
mkdir -p "$conf" "$(dirname "$db")" "$work/pids" "$work/out"
sqlite3 "$db" "CREATE TABLE config (name TEXT PRIMARY KEY, value); INSERT INTO config VALUES ('ThirdPartyMcp', 1);"

fixed=(s1 s2 s3 s4)   # always configured
changing=(c1 c2)      # added, changed and removed while the soak runs
entry() {  # name tag
  printf '"%s": {"command": "%s", "args": ["%s/agent-tools.mjs", "--tag", "%s", "--pid-file", "%s/pids/%s.pid"]}' \
    "$1" "$node" "$peers" "$2" "$work" "$1"
}
{
  printf '{"mcpServers": {'
  sep=''
  for s in "${fixed[@]}"; do printf '%s%s' "$sep" "$(entry "$s" "$s")"; sep=', '; done
  printf '}}\n'
} > "$conf/fixed.json"
write_changing() {  # generation: which of the changing servers exist, and with which tag
  local generation=$1 sep='' body=''
  for s in "${changing[@]}"; do
    if (( (generation + ${s#c}) % 3 != 0 )); then body+="$sep$(entry "$s" "$s-g$generation")"; sep=', '; fi
  done
  printf '{"mcpServers": {%s}}\n' "$body" > "$conf/changing.json.tmp"
  mv "$conf/changing.json.tmp" "$conf/changing.json"
}
write_changing 0

env HOME="$home" LOG_LEVEL=INFO "$binary" </dev/null >"$work/service.stdout" 2>"$work/service.stderr" &
service=$!
instance=/tmp/qel-ai-agent-$(id -u)/mcp/server.json
port=''
for _ in $(seq 300); do
  if ! kill -0 "$service" 2>/dev/null; then echo "soak: the service did not start" >&2; tail -5 "$work/service.stderr" >&2; exit 1; fi
  if [[ -f $instance ]] && grep -q "\"pid\": $service}" "$instance"; then
    port=$(sed -E 's/.*"port": ([0-9]+).*/\1/' "$instance")
    curl -sf "http://127.0.0.1:$port/ping" >/dev/null && break
  fi
  sleep 0.1
done
[[ -n $port ]] || { echo "soak: the service did not become ready" >&2; exit 1; }
base=http://127.0.0.1:$port
echo "soak: service $service on port $port for $minutes min; work directory $work"

cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  if kill -0 "$service" 2>/dev/null; then kill -KILL "$service" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The service's live descendants (zombies do not count: the container's first process does not reap).
descendants() {
  ps -e -o pid=,ppid=,stat= | awk -v root="$service" '
    $3 !~ /^Z/ { parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q in parent && q != root) q = parent[q]; if (q == root && p != root) print p } }'
}
fds() { ls "/proc/$service/fd" 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$service/status" 2>/dev/null || echo 0; }

post() {  # route body -> "status body" on stdout
  curl -s -m 120 -o "$tmp_body" -w '%{http_code}' -X POST "$base$1" -H 'Content-Type: application/json' -d "$2" || true
}

# One request loop: a random mix; every outcome is one line in its results file:
#   ok | refused (a call on a server that was just killed, stopped or withdrawn: 500) | error <details>
client() {
  local id=$1 n=0
  local results=$work/out/client-$id
  tmp_body=$work/out/body-$id
  while [[ ! -f $work/stop ]]; do
    n=$((n + 1))
    local all=("${fixed[@]}" "${changing[@]}")
    local server=${all[RANDOM % ${#all[@]}]} roll=$((RANDOM % 100)) status body expected=''
    if (( roll < 45 )); then
      local text="soak $id-$n"
      status=$(post /call_tool "{\"agent_name\": \"default-agent\", \"tool_name\": \"$server.echo\", \"params\": {\"text\": \"$text\"}}")
      expected="{\"tool\":\"$server.echo\",\"isError\":false,\"result\":\"$text\"}"
    elif (( roll < 60 )); then
      status=$(post /query_server "{\"agent_name\": \"default-agent\", \"server_names\": [\"$server\"]}")
    elif (( roll < 70 )); then
      status=$(post /list_servers '{"agent_name": "default-agent"}')
    elif (( roll < 80 )); then
      status=$(post /list_tools "{\"agent_name\": \"default-agent\", \"server_name\": \"$server\"}")
    elif (( roll < 88 )); then
      status=$(post /start_server "{\"agent_name\": \"default-agent\", \"server_name\": \"$server\"}")
    elif (( roll < 94 )); then
      status=$(post /stop_server "{\"agent_name\": \"default-agent\", \"server_name\": \"$server\"}")
    else
      status=$(curl -s -m 30 -o "$tmp_body" -w '%{http_code}' "$base/ping" || true)
      expected='{"status":"success","message":"pong"}'
    fi
    body=$(cat "$tmp_body" 2>/dev/null || true)
    if [[ $status == 200 ]]; then
      if [[ -n $expected && $body != "$expected" ]]; then echo "error wrong-answer $server $body" >>"$results"; else echo ok >>"$results"; fi
    elif [[ $status == 500 && $server == c* ]] || [[ $status == 500 && ( $body == *closed* || $body == *exited* || $body == *ended* || $body == *"not working"* ) ]]; then
      echo "refused $server ${body:0:160}" >>"$results"
    elif [[ $status == 500 ]]; then
      echo "error status-500 $server $body" >>"$results"
    else
      echo "error status-$status $server $body" >>"$results"
    fi
  done
}

# Random SIGKILLs of the service's servers.
chaos() {
  while [[ ! -f $work/stop ]]; do
    sleep $((3 + RANDOM % 8))
    local victims
    mapfile -t victims < <(ps -o pid= --ppid "$service" | tr -d ' ')
    if ((${#victims[@]})); then
      kill -KILL "${victims[RANDOM % ${#victims[@]}]}" 2>/dev/null && echo kill >>"$work/out/chaos"
    fi
  done
}

# Changing configuration files, each change followed by a sync.
syncer() {
  local generation=0
  tmp_body=$work/out/body-sync
  while [[ ! -f $work/stop ]]; do
    sleep $((5 + RANDOM % 10))
    generation=$((generation + 1))
    write_changing "$generation"
    local status
    status=$(post /sync_servers '{"agent_name": "default-agent"}')
    if [[ $status == 200 ]]; then echo ok >>"$work/out/sync"; else echo "error sync-$status $(cat "$tmp_body")" >>"$work/out/sync"; fi
  done
}

count() { cat "$work"/out/client-* "$work/out/sync" 2>/dev/null | grep -c "^$1" || true; }

start_fds=$(fds)   # no server started yet
start_rss=$(rss)
for i in $(seq "$clients"); do client "$i" & done
chaos &
syncer &

deadline=$(( $(date +%s) + minutes * 60 ))
peak_fds=$start_fds peak_rss=$start_rss peak_children=0 died=0
printf 'soak: %8s %5s %9s %8s %8s %8s %6s %6s\n' elapsed fds rss_kib children ok refused errors kills
while (( $(date +%s) < deadline )); do
  sleep "$report_every"
  if ! kill -0 "$service" 2>/dev/null; then died=1; echo "soak: the service died; its last lines:" >&2; tail -5 "$work/service.stderr" >&2; break; fi
  f=$(fds) r=$(rss) c=$(descendants | wc -l)
  (( f > peak_fds )) && peak_fds=$f
  (( r > peak_rss )) && peak_rss=$r
  (( c > peak_children )) && peak_children=$c
  printf 'soak: %7ss %5s %9s %8s %8s %8s %6s %6s\n' $(( $(date +%s) - deadline + minutes * 60 )) "$f" "$r" "$c" \
    "$(count ok)" "$(count refused)" "$(count error)" "$(cat "$work/out/chaos" 2>/dev/null | wc -l)"
done
touch "$work/stop"
wait $(jobs -p | grep -v "^$service$") 2>/dev/null || true

status=0
if (( died )); then status=1; fi
summary_errors=$(count error)
tmp_body=$work/out/body-final
if (( ! died )); then
  # Every server answers after all the kills: the dead ones were replaced.
  for s in "${fixed[@]}"; do
    s_status=$(post /call_tool "{\"agent_name\": \"default-agent\", \"tool_name\": \"$s.echo\", \"params\": {\"text\": \"final\"}}")
    [[ $s_status == 200 ]] || { echo "soak: final call on $s answered $s_status: $(cat "$tmp_body")" >&2; status=1; }
  done
  # With every server stopped the service is back to its first figures.
  for s in "${fixed[@]}" "${changing[@]}"; do post /stop_server "{\"agent_name\": \"default-agent\", \"server_name\": \"$s\"}" >/dev/null; done
  for _ in $(seq 100); do [[ -z $(descendants) ]] && break; sleep 0.1; done
  end_fds=$(fds) end_rss=$(rss) end_children=$(descendants | wc -l)
  curl -s -m 10 -X POST "$base/shutdown" >/dev/null || true
  for _ in $(seq 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
  set +e
  wait "$service"
  exit_status=$?
  set -e
else
  end_fds=0 end_rss=0 end_children=0 exit_status=dead
fi
left=0
for f in "$work"/pids/*.pid; do
  p=$(cat "$f")
  if [[ -d /proc/$p ]] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then left=$((left + 1)); fi
done

echo "soak: summary after $minutes min"
echo "soak:   requests ok $(count ok), refused by a fault $(count refused), errors $summary_errors, kills $(cat "$work/out/chaos" 2>/dev/null | wc -l), syncs $(grep -c ^ok "$work/out/sync" 2>/dev/null || echo 0)"
echo "soak:   descriptors start $start_fds, peak $peak_fds, end $end_fds (servers stopped)"
echo "soak:   resident memory start $start_rss KiB, peak $peak_rss KiB, end $end_rss KiB"
echo "soak:   children peak $peak_children, left after stopping every server $end_children, left after shutdown $left"
echo "soak:   shutdown exit status $exit_status"
if (( $(count refused) > 0 )); then
  echo "soak: requests refused by a fault, by reason:"
  cat "$work"/out/client-* 2>/dev/null | grep ^refused | cut -d' ' -f3- | sed -E 's/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -5
fi
if (( summary_errors > 0 )); then
  echo "soak: first errors:"; cat "$work"/out/client-* "$work/out/sync" 2>/dev/null | grep ^error | head -5
  status=1
fi
if (( ! died )); then
  (( end_fds <= start_fds + fd_slack )) || { echo "soak: descriptors grew from $start_fds to $end_fds" >&2; status=1; }
  (( end_rss <= start_rss + rss_slack_kib )) || { echo "soak: resident memory grew from $start_rss to $end_rss KiB" >&2; status=1; }
  (( end_children == 0 )) || { echo "soak: $end_children children left after every server was stopped" >&2; status=1; }
  [[ $exit_status == 0 ]] || { echo "soak: the shutdown ended with status $exit_status" >&2; status=1; }
fi
(( left == 0 )) || { echo "soak: $left server processes outlived the service" >&2; status=1; }
(( peak_children <= ${#fixed[@]} + ${#changing[@]} )) || { echo "soak: more children ($peak_children) than servers" >&2; status=1; }
if (( status == 0 )); then echo "soak: passed"; rm -rf "$work"; else echo "soak: FAILED (work directory kept: $work)"; fi
exit $status
