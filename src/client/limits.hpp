// Every time limit of the MCP connections in one place (also listed in the README).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace qel::limits {
using namespace std::chrono_literals;

// Opening the transport, the handshake and the first tools list of one connect, together.
inline constexpr auto connect = 60s;
// A local server not known to speak MCP 2026-07-28 has this long to answer server/discover before
// it is greeted with initialize instead (an older server may ignore a request it does not know).
inline constexpr auto discover_probe = 5s;
// One ping before a tool call or on a start request; running out counts as a failed ping.
inline constexpr auto ping = 10s;
// A tool call has no limit of its own: tools may legitimately run for a long time.

// Servers that one query connects side by side. A start is mostly waiting (for a child to come up,
// for a handshake) with a burst of processor work in the new process: twice the cores keeps them
// busy without starting dozens of runtimes at once.
inline std::size_t connects_at_once() { return std::max(2u, 2 * std::thread::hardware_concurrency()); }

// The worker's answer to "CLEANUP" (seconds, as the worker's time-out message prints it).
inline constexpr double cleanup_seconds = 30.0;
// How long TaskManager::stop waits for the worker before cancelling it (seconds).
inline constexpr double worker_stop_seconds = 5.0;

// Closing a stdio child: after stdin is closed, and again after SIGTERM to its process group.
inline constexpr auto stdio_close_step = 2s;

// HTTP with Server-Sent Events: connecting, each POST, and silence on the event stream.
inline constexpr auto sse_connect = 5s;
inline constexpr auto sse_post = 5s;
inline constexpr auto sse_idle = 300s;

// Largest single incoming MCP message; a larger one fails the connection.
inline constexpr std::size_t max_message_bytes = 64u * 1024u * 1024u;
// Most that may wait to be written to one local server's input (each waiting message counting at
// least queued_message_overhead, what waiting costs us besides its bytes); past it the server is
// taken as not reading, and the connection is broken.
inline constexpr std::size_t max_queued_input_bytes = 16u * 1024u * 1024u;
inline constexpr std::size_t queued_message_overhead = 1024u;
// A local server's standard error in the log: this many lines a minute per server (then one line
// with the count of the rest), each cut at this length.
inline constexpr std::size_t stderr_lines_per_window = 100;
inline constexpr auto stderr_window = 60s;
inline constexpr std::size_t stderr_line_bytes = 2048;
}  // namespace qel::limits
