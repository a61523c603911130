// MCP client session: JSON-RPC 2.0 over a Transport, with the operations this service relies on.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"
#include "platform/json.hpp"
#include "platform/mcp/modern/input_retry.hpp"
#include "platform/mcp/server_request.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {

// A request that the server answered with a JSON-RPC error, or that could not be completed.
class McpError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The server answered the request with a JSON-RPC error (it is alive and read the request).
class McpErrorAnswer : public McpError {
   public:
    explicit McpErrorAnswer(const std::string& message, json error = json()) : McpError(message), error_(std::move(error)) {}
    // The answer's "error" member as the server sent it (code, message, data).
    const json& error() const { return error_; }

   private:
    json error_;
};

// The initialize request this client sends first (the session's first request id is 0); a probe
// of a remote server POSTs the same request.
OutgoingMessage initialize_request_message();

// The protocol version we ask for (the newest we implement) and every version we accept in the
// server's answer: the operations we use (tools/list, tools/call, ping) are the same in all of them.
inline constexpr std::string_view protocol_version = "2025-11-25";
inline constexpr std::array<std::string_view, 4> supported_protocol_versions = {"2025-11-25", "2025-06-18",
                                                                                 "2025-03-26", "2024-11-05"};
inline std::vector<std::string> legacy_protocol_versions() {
    return {supported_protocol_versions.begin(), supported_protocol_versions.end()};
}
// The most pages of tools/list followed in one listing.
inline constexpr std::size_t max_tool_pages = 100;
// How this service introduces itself in the handshake.
inline constexpr std::string_view client_name = "qel-aiagent-mcp";
inline constexpr std::string_view client_version = "1.0.0";

// A ping sent ahead of a request without waiting for its answer. Settled once: by the ping's
// answer (a JSON-RPC error answer too: the server read it), or by a failure: the connection
// ended, or no answer came within the limit given to ClientSession::ping_ahead().
class PingProbe {
   public:
    explicit PingProbe(const asio::any_io_executor& executor) : settled_(executor) {}
    bool settled() const { return settled_.is_set(); }
    // Null after an answer.
    std::exception_ptr failure() const { return failure_; }
    // Returns once settled; honours cancellation of the waiter.
    awaitable<void> wait() { return settled_.wait(); }
    // The first outcome counts.
    void settle(std::exception_ptr failure) {
        if (settled_.is_set()) return;
        failure_ = std::move(failure);
        settled_.set();
    }

   private:
    AsyncEvent settled_;
    std::exception_ptr failure_;
};

// Requests and their failures:
// - a JSON-RPC error answer fails the request with McpError carrying the server's error message;
// - when the connection ends (the transport ends or fails, or close() is called) every request
//   still waiting fails at once with McpError "Connection closed" (plus the transport's reason),
//   and later requests fail the same way without being sent;
// - a request honours terminal cancellation of its caller: its entry is dropped and the server is
//   told with notifications/cancelled (except for initialize).
// Incoming lines that are not JSON, or nest deeper than max_untrusted_json_depth, are skipped with
// a warning: a stray print of a server must not cost the whole connection. Such a line whose
// top-level "id" names a pending request fails that request at once. Lone surrogate escapes and
// invalid UTF-8 are read as U+FFFD.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
   public:
    // server_name only labels log lines.
    ClientSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport, std::string server_name);
    ~ClientSession();

    // Starts processing incoming messages. Call once, before any request.
    void start();

    // The initialisation handshake; yields the server's initialisation result.
    awaitable<json> initialize();
    // One request as given; for handshakes other than initialize (server/discover). Fails with
    // McpErrorAnswer for an error answer.
    awaitable<json> request(std::string method, json params);

    // From now on every request carries the MCP 2026-07-28 `_meta` envelope at `version` (and the
    // transport repeats the version where it must); there is no ping, the server's liveness shows
    // in its process, its pipe or its HTTP answers. speak_legacy() undoes it, for a probe that
    // found an older server.
    void speak_modern(std::string version);
    void speak_legacy();
    bool modern() const;
    // Whether requests carry MCP 2026-07-28's HTTP headers (a modern session over Streamable HTTP):
    // only there does a tool's x-mcp-header annotation matter.
    bool mirrors_headers() const;
    // Why the connection is over (the server exited, the stream broke), once it is.
    const std::optional<std::string>& closed_reason() const;
    // The version the handshake settled on (empty before).
    const std::string& protocol_version() const;
    // tools/list, following nextCursor (at most max_tool_pages pages; a repeated cursor ends the
    // list with a warning): tool records in the server's order.
    awaitable<std::vector<json>> list_tools();
    // The last listing's freshness hint ("ttlMs" of its first page), for modern servers.
    std::optional<std::chrono::milliseconds> tools_ttl() const;
    // Keeps a subscriptions/listen request for tool-list changes open on a modern session until
    // it closes, opening it again after a drop; the changes reach the notification handler as
    // notifications/tools/list_changed. Idempotent; nothing for a legacy session.
    void listen_for_tool_changes();
    // Succeeds when the server answers, also with a JSON-RPC error: a server that no longer
    // implements ping (MCP 2026-07-28 removed it) is alive all the same. A modern session sends
    // nothing and succeeds.
    awaitable<void> send_ping();
    // Sends a ping and returns once the transport has taken it, so that a request sent next
    // follows it on the wire; the probe learns the outcome, "no answer to ping within {N}
    // seconds" when `limit` passes first. A closed session yields a probe that failed already; a
    // modern one, a probe that succeeded already.
    awaitable<std::shared_ptr<PingProbe>> ping_ahead(std::chrono::steady_clock::duration limit);
    // The tools/call result object ("content", "isError", ...), as the server sent it; `retry`
    // answers the input_required result of the call before. An input_required result is returned
    // as it came (the caller answers it); a result of a kind this client does not know fails.
    // `headers` go with the request where the transport has headers (the Mcp-Param-* mirrors of a
    // modern tool's annotated arguments).
    awaitable<json> call_tool(const std::string& name, const json& arguments,
                              std::optional<modern::InputRetry> retry = std::nullopt, HeaderList headers = {});

    // Called for every notification from the server, in order, on the loop thread; returns whether
    // it took the notification (the others are logged at debug level and dropped). Must not throw.
    using NotificationHandler = std::function<bool(const std::string& method, const json& params)>;
    void on_notification(NotificationHandler handler);

    // Called for every elicitation/create, sampling/createMessage and roots/list request of the
    // server, on the loop thread; the handler may keep the request and answer it later. Without a
    // handler, or when it lets the request go unanswered, the request is refused as by a client
    // without those capabilities (server_request.hpp). Must not throw.
    using RequestHandler = std::function<void(std::shared_ptr<ServerRequest>)>;
    void on_request(RequestHandler handler);

    // Stops processing, fails every pending request and closes the transport. Idempotent.
    awaitable<void> close();

    // What the server wrote besides its messages, for a failure that must say why it did not
    // answer: its first line that was not JSON, and its last line of standard error.
    struct StrayOutput {
        std::optional<std::string> first_line_not_json;
        std::optional<std::string> last_error_line;
    };
    StrayOutput stray_output() const;

    // Shared by the session and its reader task; opaque outside session.cpp.
    struct State;

   private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::mcp
