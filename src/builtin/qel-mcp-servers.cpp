// The built-in desktop MCP server: tools for the user's own computer, served over stdin/stdout.
// Takes no arguments; ends with status 0 when its input ends.
#include <csignal>

#include "builtin/tools.hpp"
#include "platform/mcp/server_stdio.hpp"

int main() {
    // A client that goes away must show up as a failed write, not kill us mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    qel::mcp::ServerSession session(qel::builtin::server_info(),
                                    qel::builtin::make_tools(qel::builtin::Environment::from_process()));
    return qel::mcp::serve_stdio(session, 0, 1);
}
