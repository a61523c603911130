// Every time limit of the MCP connections in one place (also listed in the README): the client's
// own here, those of the transports in platform/mcp/limits.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "platform/mcp/limits.hpp"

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
}  // namespace qel::limits
