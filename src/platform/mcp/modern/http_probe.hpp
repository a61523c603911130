// Which era of MCP a server at a URL speaks, asked over Streamable HTTP: a server/discover POST at
// our modern version before anything else (MCP 2026-07-28 versioning, "Backward Compatibility").
#pragma once

#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/mcp/message.hpp"
#include "platform/mcp/request_authorizer.hpp"
#include "platform/mcp/streamable_http_transport.hpp"

namespace qel::mcp {

struct ModernProbeOutcome {
    enum class Kind {
        modern,       // the server speaks `version`
        legacy,       // it does not: the initialize probe decides as before
        unreachable,  // no answer at all: the legacy path runs, and fails, as it always did
    };
    Kind kind = Kind::legacy;
    std::string version;
    std::string reason;  // legacy and unreachable: why
};

// The probe's request, with the `_meta` envelope the session puts on every modern request.
OutgoingMessage discover_probe_request(const std::string& version);

// Asks, and asks once more at the version a -32022 answer names. Throws TransportError when the
// server demands or refuses authorization (as probe_streamable_http) or supports none of our
// versions. Honours terminal cancellation.
awaitable<ModernProbeOutcome> probe_modern_http(asio::any_io_executor executor, const std::string& url,
                                                const HeaderList& headers, const StreamableHttpLimits& limits,
                                                std::shared_ptr<RequestAuthorizer> authorizer);

}  // namespace qel::mcp
