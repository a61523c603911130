// The stdio side of an MCP server: messages from one file descriptor, answers to another, one
// JSON-RPC message per line each way, framed and bounded like the client's stdio transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mcp/line_splitter.hpp"
#include "platform/mcp/limits.hpp"
#include "platform/mcp/server_session.hpp"

namespace qel::mcp {

// The byte-level half of serving: bytes in, answer lines (each ending in a newline) out. Split from
// the file descriptors so that the framing can be driven without any.
class StdioServerLoop {
   public:
    StdioServerLoop(ServerSession& session, std::size_t max_message_bytes);

    // The answers to every message these bytes complete, in order.
    std::string feed(std::string_view bytes);
    // The answer to an unterminated last message when the input ends.
    std::string finish();

   private:
    void answer(const std::string& line, std::string& out);

    ServerSession& session_;
    std::size_t max_message_bytes_;
    LineSplitter splitter_;
};

// Serves until `in_fd` ends (returns 0) or `out_fd` can no longer be written (returns 1; the
// caller should have SIGPIPE ignored so that this is an error and not a signal). A message over
// `max_message_bytes` is answered with an error and skipped; reading goes on with the next line.
// Blocking I/O: the server has nothing else to do while it waits.
int serve_stdio(ServerSession& session, int in_fd, int out_fd,
                std::size_t max_message_bytes = limits::max_message_bytes);

}  // namespace qel::mcp
