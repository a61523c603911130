// The bounds and time limits of the MCP transports themselves (also listed in the README); the
// client's own limits (client/limits.hpp) add those of a connect and a query.
#pragma once

#include <chrono>
#include <cstddef>

namespace qel::limits {
using namespace std::chrono_literals;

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
