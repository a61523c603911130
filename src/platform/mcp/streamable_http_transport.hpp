// MCP client transport "Streamable HTTP": every message we send is a POST to the server's one
// URL; the answer to a request comes back on that POST, either as one JSON message or as an event
// stream that carries the server's notifications and requests before the response.
//
// Failures and what they cost:
// - a request whose POST fails, is refused (an HTTP error status) or whose answer stream ends
//   before its response fails alone: receive() yields a JSON-RPC error answer for its id;
// - a stream that ends before its response is resumed with GET and Last-Event-ID when the server
//   gave event ids and a retry time (MCP 2025-11-25 resumability), after a wait that grows with
//   each resumption, and a bounded number of times (StreamableHttpLimits);
// - HTTP 404 or 400 on a message that carries our session id means the server forgot the
//   session, and a ping that fails in any way (refused, an HTTP error, no response) means the
//   session cannot be used: the whole connection is broken (receive() throws), so that the owner
//   replaces it;
// - a ping's POST is written before that of any request sent after it;
// - a notification or response we send that is not accepted (2xx) throws from send().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/mcp/limits.hpp"
#include "platform/mcp/message.hpp"
#include "platform/mcp/request_authorizer.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

struct StreamableHttpLimits {
    // Connecting and writing one message; for notifications and responses also the answer's header.
    std::chrono::steady_clock::duration post = limits::sse_post;
    // The DELETE that ends the server's session when we close.
    std::chrono::steady_clock::duration close = limits::sse_post;
    std::size_t max_message_bytes = limits::max_message_bytes;
    // Resumptions of one answer stream in a row that bring no new event before we give up.
    int max_fruitless_resumptions = 3;
    // Resumptions of one answer stream in all, and the wait before each: the server's retry time,
    // at least `first_resume_floor`, doubled after every resumption up to `resume_delay_cap` (or
    // the server's own retry time, when that is longer).
    int max_resumptions = 100;
    std::chrono::steady_clock::duration first_resume_floor = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration resume_delay_cap = std::chrono::seconds(30);
    // What an event-stream answer to the probe may carry before the initialize response (as the
    // SSE transport's bound before its endpoint event).
    std::size_t max_bytes_before_response = 1024 * 1024;
};

// A transport to `url` (http or https); nothing is sent until the first message. `headers` go on
// every request (after our own User-Agent, before the protocol's headers, which they cannot
// replace). With an `authorizer`, every request carries its Authorization value, and a 401 or
// 403 is put to it. With a `modern_version` (MCP 2026-07-28 or later, found by the modern probe)
// the transport speaks that revision from the start and modern_version() says so: every POST
// carries MCP-Protocol-Version, Mcp-Method and Mcp-Name; there is no session, no stream of the
// server's own and no resumption (an answer stream that ends early fails its request with an
// error answer that is made_here); a 4xx whose body is the JSON-RPC error answer to a request is
// that request's answer; notifications/cancelled closes the request's answer stream instead of
// being sent. negotiated() with a modern version has the same effect on the messages. Throws
// TransportError for an invalid URL.
std::shared_ptr<Transport> make_streamable_http_transport(asio::any_io_executor executor, const std::string& url,
                                                          HeaderList headers, StreamableHttpLimits limits = {},
                                                          std::shared_ptr<RequestAuthorizer> authorizer = nullptr,
                                                          std::string modern_version = {});

// The wait before resumption number `resumed` (0 for the first) of one answer stream, for a
// server that asked for `retry`.
std::chrono::steady_clock::duration resume_delay(const StreamableHttpLimits& limits, int resumed,
                                                 std::chrono::milliseconds retry);

// What the server at a URL answered to an initialize request POSTed to it.
struct ProbeResult {
    // Set when the server speaks Streamable HTTP: a transport that already holds the answer, and
    // hands it out (with the id rewritten) for the session's own initialize request instead of
    // sending a second one.
    std::shared_ptr<Transport> transport;
    // Why the server is taken for an older (HTTP with Server-Sent Events) server otherwise.
    std::string legacy_reason;
};

// The MCP backwards-compatibility probe. Throws TransportError when the server demands
// authorization (401) or refuses it (403); every other outcome that is not a Streamable HTTP
// answer means "try the older transport". Honours terminal cancellation.
awaitable<ProbeResult> probe_streamable_http(asio::any_io_executor executor, const std::string& url, HeaderList headers,
                                             OutgoingMessage initialize_request, StreamableHttpLimits limits = {},
                                             std::shared_ptr<RequestAuthorizer> authorizer = nullptr);

// What a server answered to one server/discover POST (MCP 2026-07-28), before anything is made of
// it (modern/http_probe.hpp does).
struct DiscoverAnswer {
    enum class Kind {
        unreachable,  // no answer at all (refused, no header in time): `reason` says why
        status,       // an HTTP status other than 2xx, with the beginning of its `body`
        answer,       // the response or error answer to the request: `message`
        unusable,     // a 2xx that holds no answer to it
    };
    Kind kind = Kind::unreachable;
    unsigned status = 0;
    std::string body;
    std::optional<IncomingMessage> message;
    std::string reason;
};

// POSTs `discover` at `version`, with its Mcp-Method and the entry's headers, and reads the answer
// (one JSON message or an event stream up to the response) within `limits.post`. 401 and 403
// are handled as by probe_streamable_http: put to the authorizer and sent again once, or thrown
// as TransportError. Honours terminal cancellation.
awaitable<DiscoverAnswer> post_discover(asio::any_io_executor executor, const std::string& url, HeaderList headers,
                                        const OutgoingMessage& discover, const std::string& version,
                                        StreamableHttpLimits limits = {},
                                        std::shared_ptr<RequestAuthorizer> authorizer = nullptr);

}  // namespace qel::mcp
