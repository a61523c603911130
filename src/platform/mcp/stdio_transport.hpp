// MCP client transport over a child process's standard streams: one JSON-RPC message per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/mcp/limits.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

struct StdioLimits {
    // Longest line (one message) read from the server's stdout; a longer one fails the connection.
    std::size_t max_message_bytes = limits::max_message_bytes;
    // Each step of closing: after stdin is closed, after SIGTERM, after the group's SIGTERM.
    std::chrono::steady_clock::duration close_step = limits::stdio_close_step;
    // What may wait to be written to the server (each message counting at least
    // queued_message_overhead); a send beyond it breaks the connection.
    std::size_t max_queued_input_bytes = limits::max_queued_input_bytes;
    std::size_t queued_message_overhead = limits::queued_message_overhead;
    // Relaying stderr: the first stderr_lines_per_window lines of each window go to the log (the
    // rest are counted in one summary line), each cut at stderr_line_bytes.
    std::size_t stderr_lines_per_window = limits::stderr_lines_per_window;
    std::chrono::steady_clock::duration stderr_window = limits::stderr_window;
    std::size_t stderr_line_bytes = limits::stderr_line_bytes;
};

// Starts `command` with `args` and exactly `environment` (no shell; the command is looked up on
// the environment's own PATH) as the leader of a new process group, and talks to it over its
// stdin/stdout. Its stderr is read all the time and relayed line by line to the "client" logger,
// labelled with `server_name`, so that a chatty server never blocks on a full pipe; how many lines
// and how long a line is bounded (StdioLimits), so that a server cannot flush the log.
//
// receive() ends (std::nullopt) when the transport is closed or the server closes its stdout
// but keeps running; it throws TransportError when the server process exits ("the server process
// exited with status 1"), even while a process it started still holds stdout open, or when a line
// exceeds the bound, or when the server stopped reading its input: once more than
// max_queued_input_bytes wait to be written to it, its input is closed, everything waiting is
// dropped, and the send and every later one fail ("the server does not read its input ...").
// Lines that are already in the pipe when the process exits are delivered first.
//
// close(): stdin is closed; after close_step the group gets SIGTERM, after another close_step
// SIGKILL; the leader is always reaped; members of the group left behind by the leader are then
// signalled the same way. Throws TransportError when the process cannot be started:
// "Failed to start process \"<command>\": command not found".
awaitable<std::shared_ptr<Transport>> open_stdio_transport(asio::any_io_executor executor, std::string command,
                                                           std::vector<std::string> args,
                                                           std::map<std::string, std::string> environment,
                                                           std::string server_name, StdioLimits limits = {});

// The process group of a transport made by open_stdio_transport (its leader's pid), or -1 for
// any other transport. For diagnostics and tests.
int stdio_process_group(const Transport& transport);

}  // namespace qel::mcp
