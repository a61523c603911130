// MCP client transport "HTTP with Server-Sent Events": server messages arrive as "message" events
// on one long-lived GET stream; ours are POSTed to the URL that the stream's first "endpoint"
// event names.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "client/limits.hpp"
#include "platform/async/asio.hpp"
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
};

// Connects to the event stream at `url` (http or https) and returns once the endpoint event has
// arrived and names the stream's own origin; the stream is then read in the background and feeds
// receive(). Throws TransportError with a readable reason (the connection failure, an HTTP status,
// "SSE endpoint event not received within 5 seconds", "SSE endpoint origin mismatch: ...").
// Honours terminal cancellation. The stream is never reconnected: its end ends the transport.
awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url);
awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url,
                                                         SseLimits limits);

}  // namespace qel::mcp
