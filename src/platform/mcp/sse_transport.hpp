// MCP client transport "HTTP with Server-Sent Events": server messages arrive as "message" events
// on one long-lived GET stream; ours are POSTed to the URL that the stream's first "endpoint"
// event names.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/mcp/limits.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

struct SseLimits {
    // Connecting, TLS, the stream's response header and the endpoint event, together.
    std::chrono::steady_clock::duration connect = limits::sse_connect;
    // One POST, from connecting to the response header.
    std::chrono::steady_clock::duration post = limits::sse_post;
    // Silence on the stream (not even a comment) after which the stream is given up.
    std::chrono::steady_clock::duration idle = limits::sse_idle;
    std::size_t max_message_bytes = limits::max_message_bytes;
    // What the stream may carry before its endpoint event (a server that floods messages first
    // must not grow us without bound).
    std::size_t max_bytes_before_endpoint = 1024 * 1024;
    // POSTs in flight at once; further messages wait for one of them (see HttpPool).
    std::size_t max_posts_in_flight = 4;
};

// Connects to the event stream at `url` (http or https) and returns once the endpoint event has
// arrived and names the stream's own origin; the stream is then read in the background and feeds
// receive(). Throws TransportError with a readable reason (the connection failure, an HTTP status,
// "SSE endpoint event not received within 5 seconds", "SSE endpoint origin mismatch: ...").
// Honours terminal cancellation. The stream is never reconnected: its end ends the transport.
awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url,
                                                         SseLimits limits = {});
// The same with extra request headers (an API key, ...) on the stream's GET and on every POST.
awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url,
                                                         std::vector<std::pair<std::string, std::string>> headers,
                                                         SseLimits limits);

}  // namespace qel::mcp
