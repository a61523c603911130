// The stdio side of an MCP server: messages from one file descriptor, answers to another, one
// JSON-RPC message per line each way, framed and bounded like the client's stdio transport.
#pragma once

#include <cstddef>

#include "platform/mcp/limits.hpp"
#include "platform/mcp/server_session.hpp"

namespace qel::mcp {

// Serves until `in_fd` ends (returns 0) or `out_fd` can no longer be written (returns 1; the
// caller should have SIGPIPE ignored so that this is an error and not a signal). A message over
// `max_message_bytes` is answered with an error and skipped; reading goes on with the next line.
// Blocking I/O: the server has nothing else to do while it waits.
int serve_stdio(ServerSession& session, int in_fd, int out_fd,
                std::size_t max_message_bytes = limits::max_message_bytes);

}  // namespace qel::mcp
