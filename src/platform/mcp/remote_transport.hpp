// Opening a connection to a remote MCP server by URL: Streamable HTTP, the older HTTP with
// Server-Sent Events, or (when the entry does not say) whichever the server speaks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/mcp/sse_transport.hpp"
#include "platform/mcp/streamable_http_transport.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

enum class RemoteKind { automatic, sse, streamable_http };

struct RemoteOptions {
    std::string url;
    RemoteKind kind = RemoteKind::automatic;
    HeaderList headers;
    // Only for the automatic choice: the initialize request that the session is going to send,
    // POSTed as the probe (its answer is kept for the session, so that the server sees one
    // handshake).
    OutgoingMessage initialize_request;
    // Supplies the Authorization header and hears of refusals (OAuth); none for most servers.
    std::shared_ptr<RequestAuthorizer> authorizer;
    SseLimits sse_limits{};
    StreamableHttpLimits http_limits{};
};

// Opens the transport. With RemoteKind::automatic the outcome of an earlier probe of the same URL
// is reused; otherwise the server is probed (MCP backwards compatibility: an initialize POST that
// a Streamable HTTP server answers and an older server refuses). `chosen` is told the transport
// before it is opened. User information in the URL is sent as Basic credentials (an entry that also
// sets an Authorization header is refused). Throws TransportError as the chosen transport does, or
// for a probe answered 401/403. Honours terminal cancellation.
awaitable<std::shared_ptr<Transport>> open_remote_transport(asio::any_io_executor executor, RemoteOptions options,
                                                            const std::function<void(RemoteKind)>& chosen);

// The connect through `url` failed: probe it again next time.
void forget_remote_kind(const std::string& url);

}  // namespace qel::mcp
