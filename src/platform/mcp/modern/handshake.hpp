// The first exchange with a server, whichever era of MCP it speaks: server/discover at the
// modern version first, the initialize handshake when the answer shows an older server (MCP
// 2026-07-28 versioning, "Backward Compatibility").
#pragma once

#include <chrono>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/mcp/modern/era.hpp"
#include "platform/mcp/session.hpp"

namespace qel::mcp {

struct Handshake {
    modern::Era era = modern::Era::legacy;
    std::string version;
    // The server's discover or initialize result.
    json result;
};

// The connection ended during the probe (the server exited, say). Some older servers exit on any
// request before initialize: the next connection to such a server greets it with initialize.
class ClosedDuringProbe : public McpError {
   public:
    using McpError::McpError;
};

// Settles the era on a started `session`, beginning as `opening` says (a probe, or what an earlier
// connection to the same server settled on). The probe waits at most `probe_limit` for the
// discover answer of a server not known to be modern. Throws McpError when the server speaks
// none of our versions or the handshake fails, ClosedDuringProbe (with the connection's reason)
// when the probe ended the connection.
awaitable<Handshake> handshake(ClientSession& session, modern::EraStep opening, modern::Wire wire,
                               std::chrono::steady_clock::duration probe_limit);

}  // namespace qel::mcp
