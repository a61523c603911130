-- One request shape for a whole wrk run, taken from the environment:
--   WRK_METHOD (GET or POST), WRK_BODY (JSON text, POST only).
-- At the end it prints one JSON line that the driver reads: counts, errors and latency percentiles in microseconds.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

-- No response() hook: defining one makes wrk hand every response to Lua, which slows the client itself.
-- Statuses of 400 and above are counted by wrk as status errors anyway.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRK_JSON {"requests":%d,"duration_us":%d,"bytes":%d,"connect_errors":%d,"read_errors":%d,' ..
    '"write_errors":%d,"status_errors":%d,"timeouts":%d,"p50_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max, latency.mean))
end
