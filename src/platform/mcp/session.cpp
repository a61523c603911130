#include "platform/mcp/session.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/async_event.hpp"
#include "platform/async/completion.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/json_limits.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/log/warning_limiter.hpp"
#include "platform/mcp/client_capabilities.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/modern/errors.hpp"
#include "platform/mcp/modern/protocol.hpp"
#include "platform/mcp/modern/request_shape.hpp"
#include "platform/mcp/modern/results.hpp"
#include "platform/mcp/modern/subscriptions.hpp"
#include "platform/mcp/server_request.hpp"

namespace qel::mcp {
namespace {

constexpr const char* kConnectionClosed = "Connection closed";

}  // namespace

struct ClientSession::State : std::enable_shared_from_this<ClientSession::State> {
    State(asio::any_io_executor executor_, std::shared_ptr<Transport> transport_, std::string server_name_)
        : executor(std::move(executor_)),
          transport(std::move(transport_)),
          server_name(std::move(server_name_)),
          logger(log::get("client")),
          parts(executor) {}

    asio::any_io_executor executor;
    std::shared_ptr<Transport> transport;
    std::string server_name;
    std::shared_ptr<spdlog::logger> logger;
    // What the session does in the background: the reader, replies to the server, the watchers of
    // pings. close() waits for all of them.
    TaskScope parts;

    std::int64_t next_id = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<Completion<json>>> pending;
    // Set once the connection is over; every later request fails with this text.
    std::optional<std::string> closed_reason;
    // The first line the server wrote that was not JSON (a banner, a log line on the wrong
    // stream): the likeliest reason why a server that never answers does not.
    std::optional<std::string> first_line_not_json;

    // The modern version every request is stamped with; empty for a legacy session.
    std::string modern_version;
    std::string negotiated_version;
    std::optional<std::chrono::milliseconds> tools_ttl;
    bool listening = false;
    // The subscriptions/listen keeper, one of the parts; cancelled on close.
    std::shared_ptr<BackgroundTask> listener;

    bool started = false;
    NotificationHandler notification_handler;
    RequestHandler request_handler;
    std::shared_ptr<BackgroundTask> reader;
    std::shared_ptr<AsyncEvent> close_done;

    // Ends the connection for every request: those waiting fail now, later ones at once.
    void fail_all(const std::string& reason) {
        if (closed_reason) return;
        closed_reason = reason;
        auto waiting = std::move(pending);
        pending.clear();
        if (!waiting.empty())
            logger->debug("{}: failing {} pending request(s): {}", server_name, waiting.size(), reason);
        for (auto& [id, entry] : waiting) entry->set_error(std::make_exception_ptr(McpError(reason)));
    }

    // A server can print as many stray lines as it likes: each kind of warning about it is
    // rate-limited, so that it cannot flush the log.
    log::WarningLimiter warnings;
    bool admit_warning(const char* kind) {
        return warnings.admit(kind, fmt::format("{}: {}", server_name, kind), *logger);
    }

    void handle(IncomingMessage& incoming) {
        switch (incoming.kind) {
            case IncomingMessage::Kind::response:
            case IncomingMessage::Kind::error_answer: return complete(incoming);
            case IncomingMessage::Kind::request: return answer(incoming.message);
            case IncomingMessage::Kind::notification: return notice(incoming.message);
            case IncomingMessage::Kind::unreadable: return skip(*incoming.failure);
        }
    }

    void skip(const DecodeFailure& failure) {
        switch (failure.reason) {
            case DecodeFailure::Reason::too_deep:
                if (admit_warning("messages nested too deep"))
                    logger->warn("{}: skipping a message from the server nested more than {} levels deep: {}",
                                 server_name, max_untrusted_json_depth, failure.preview);
                return fail_unreadable(failure.id, fmt::format("The server's answer is nested more than {} levels deep",
                                                               max_untrusted_json_depth));
            case DecodeFailure::Reason::not_json:
                if (!first_line_not_json) first_line_not_json = failure.preview;
                if (admit_warning("lines that are not JSON"))
                    logger->warn("{}: skipping a line from the server that is not JSON: {}", server_name,
                                 failure.preview);
                return fail_unreadable(failure.id, "The server's answer could not be parsed as JSON");
            case DecodeFailure::Reason::not_jsonrpc:
                if (admit_warning("messages that are not JSON-RPC"))
                    logger->warn("{}: skipping a message that is not valid JSON-RPC: {}", server_name, failure.preview);
                return;
        }
    }

    // A line we cannot read that names a request of ours answers it: fail that request now
    // rather than leave it (and the server's lock) waiting for an answer that has come.
    void fail_unreadable(std::optional<std::int64_t> id, const std::string& reason) {
        const auto entry = id ? pending.find(*id) : pending.end();
        if (entry == pending.end()) return;
        auto completion = std::move(entry->second);
        pending.erase(entry);
        completion->set_error(std::make_exception_ptr(McpError(reason)));
    }

    void notice(const json& message) {
        static const json no_params;
        const auto& method = message["method"].get_ref<const std::string&>();
        const auto params = message.find("params");
        if (notification_handler && notification_handler(method, params != message.end() ? *params : no_params)) return;
        logger->debug("{}: ignoring notification from the server: {}", server_name, method);
    }

    // (A response's result moves on to its caller, uncopied.)
    void complete(IncomingMessage& incoming) {
        json& message = incoming.message;
        if (incoming.id.is_null()) {
            if (admit_warning("errors that name no request"))
                logger->warn("{}: ignoring an error from the server that names no request: {}", server_name,
                             log::cut(jsonrpc::error_message(message)));
            return;
        }
        auto id = jsonrpc::response_id(message);
        auto entry = id ? pending.find(*id) : pending.end();
        if (entry == pending.end()) {
            // A request we gave up on (cancelled or timed out) may still be answered.
            logger->debug("{}: ignoring an answer to no pending request (id {})", server_name, jsonrpc::encode(incoming.id));
            return;
        }
        auto completion = std::move(entry->second);
        pending.erase(entry);
        if (incoming.kind == IncomingMessage::Kind::error_answer) {
            std::string text = jsonrpc::error_message(message);
            // An error the transport made (the POST failed, its answer stream broke) is no answer
            // of the server's.
            if (incoming.made_here) completion->set_error(std::make_exception_ptr(McpError(text)));
            else completion->set_error(std::make_exception_ptr(McpErrorAnswer(text, std::move(message["error"]))));
        }
        else
            completion->set_value_and_resume(std::move(message["result"]));
    }

    void answer(const json& request) {
        const auto& method = request["method"].get_ref<const std::string&>();
        json reply;
        if (is_input_request(method)) return hand_on(request);
        if (method == "ping") {
            reply = jsonrpc::make_result(request["id"], json::object());
        } else {
            logger->debug("{}: answering unsupported request from the server: {}", server_name, method);
            reply = jsonrpc::make_error(request["id"], jsonrpc::method_not_found, "Method not found");
        }
        // Sent on its own so that a slow write never stalls the reading of further messages.
        parts.spawn(send_quietly(transport, outgoing_response(reply)));
    }

    // The taker may keep the request and answer it much later; one that does not take it, or
    // drops it unanswered, leaves it to be refused.
    void hand_on(const json& request) {
        const auto params = request.find("params");
        auto send = [weak = weak_from_this()](json reply) {
            const auto state = weak.lock();
            if (!state || state->closed_reason) return;
            state->parts.spawn(send_quietly(state->transport, outgoing_response(reply)));
        };
        auto handed = std::make_shared<ServerRequest>(request["id"], request["method"].get<std::string>(),
                                                      params != request.end() ? *params : json::object(),
                                                      std::move(send));
        logger->debug("{}: the server asks: {}", server_name, handed->method());
        if (request_handler) request_handler(std::move(handed));
    }

    static awaitable<void> send_quietly(std::shared_ptr<Transport> transport, OutgoingMessage message) {
        try {
            co_await transport->send(std::move(message));
        } catch (const std::exception&) {
            // The reader learns of a broken connection on its own.
        }
    }
};

namespace {

awaitable<void> read_loop(std::shared_ptr<ClientSession::State> state);

}  // namespace

ClientSession::ClientSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                             std::string server_name)
    : state_(std::make_shared<State>(std::move(executor), std::move(transport), std::move(server_name))) {}

ClientSession::~ClientSession() {
    // Dropped without close(): nobody can wait any more, so end everything that is still going on.
    state_->fail_all(kConnectionClosed);
    if (state_->listener) state_->listener->cancel();
    if (state_->reader) state_->reader->cancel();
}

namespace {

awaitable<void> read_loop(std::shared_ptr<ClientSession::State> state) {
    std::string reason = kConnectionClosed;
    try {
        for (;;) {
            auto message = co_await state->transport->receive();
            if (!message) break;
            const bool large = message->bytes >= offload_from_bytes;
            state->handle(*message);
            // What a large message held is freed by now; give the pages back.
            message.reset();
            if (large) release_free_memory();
        }
    } catch (const TransportError& e) {
        reason = std::string(kConnectionClosed) + ": " + e.what();
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) reason = std::string(kConnectionClosed) + ": " + e.what();
    } catch (const std::exception& e) {
        reason = std::string(kConnectionClosed) + ": " + e.what();
    }
    if (!state->closed_reason) state->logger->debug("{}: {}", state->server_name, reason);
    state->fail_all(reason);
}

// After a failed wait or send: a caller that gave the request up (`cancelled`) tells the server,
// which may stop working on it; nobody is waiting for the answer any more. (Not a coroutine: in
// a cancelled coroutine every further co_await of one would throw at once.)
void tell_if_cancelled(const std::shared_ptr<ClientSession::State>& state, std::int64_t id, const std::string& method,
                       asio::cancellation_type cancelled) {
    // (Not for the handshakes: a server that has not been greeted yet may take any message for one.)
    if (cancelled == asio::cancellation_type::none || method == "initialize" || method == modern::method_discover ||
        state->closed_reason)
        return;
    json params = {{"requestId", id}, {"reason", "The client cancelled the request"}};
    state->parts.spawn(
        ClientSession::State::send_quietly(state->transport, outgoing_notification("notifications/cancelled", params)));
}

// A request in the pending table; the table keeps it until `forget` is dropped.
struct SentRequest {
    std::int64_t id;
    std::string method;
    std::shared_ptr<Completion<json>> entry;
};

// However the frame that holds it ends, the table must not keep the entry.
struct Forget {
    ClientSession::State& state;
    std::int64_t id;
    bool armed = true;
    ~Forget() {
        if (armed) state.pending.erase(id);
    }
};

// Whether a server's request is answered is decided per tool call: what we offer is what an
// assistant that takes part can answer. Form answers get the defaults of the requested schema
// filled in (applyDefaults); a URL is handed to the assistant, never opened here.
json client_capabilities() {
    return json{{"elicitation", {{"form", {{"applyDefaults", true}}}, {"url", json::object()}}},
                {"sampling", json::object()},
                {"roots", json::object()}};
}

// Registers the request and hands it to the transport.
awaitable<SentRequest> send_request(std::shared_ptr<ClientSession::State> state, std::string method, json params,
                                    HeaderList headers = {}) {
    if (!state->started) throw std::logic_error("ClientSession::start() was not called");
    if (state->closed_reason) throw McpError(*state->closed_reason);
    if (!state->modern_version.empty())
        params = modern::with_request_meta(std::move(params), state->modern_version, client_capabilities(),
                                           {client_name, client_version});
    const std::int64_t id = state->next_id++;
    auto entry = std::make_shared<Completion<json>>(state->executor);
    state->pending.emplace(id, entry);
    Forget forget{*state, id};
    std::exception_ptr failure;
    try {
        OutgoingMessage message = outgoing_request(id, method, params);
        message.headers = std::move(headers);
        co_await state->transport->send(std::move(message));
    } catch (const TransportError& e) {
        state->fail_all(std::string(kConnectionClosed) + ": " + e.what());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        tell_if_cancelled(state, id, method, cancellation.cancelled());
        std::rethrow_exception(failure);
    }
    forget.armed = false;
    co_return SentRequest{id, std::move(method), std::move(entry)};
}

awaitable<json> await_answer(std::shared_ptr<ClientSession::State> state, SentRequest sent) {
    Forget forget{*state, sent.id};
    std::exception_ptr failure;
    try {
        co_return co_await sent.entry->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    tell_if_cancelled(state, sent.id, sent.method, cancellation.cancelled());
    std::rethrow_exception(failure);
}

awaitable<json> request_once(std::shared_ptr<ClientSession::State> state, std::string method, json params,
                             HeaderList headers) {
    SentRequest sent = co_await send_request(state, std::move(method), std::move(params), std::move(headers));
    co_return co_await await_answer(std::move(state), std::move(sent));
}

// The version a modern server asks us to retry with (MCP 2026-07-28 "-32022"), once per request;
// std::nullopt to let the error stand.
std::optional<std::string> version_to_retry_with(const ClientSession::State& state, const McpErrorAnswer& answer) {
    if (state.modern_version.empty()) return std::nullopt;
    const auto classified = modern::classify_error(answer.error());
    if (classified.kind != modern::ErrorKind::unsupported_version) return std::nullopt;
    auto version = modern::mutual_version(classified.supported, {std::string(modern::protocol_version)});
    return version;
}

awaitable<json> request(std::shared_ptr<ClientSession::State> state, std::string method, json params,
                        HeaderList headers = {}) {
    std::optional<std::string> retry_with;
    try {
        co_return co_await request_once(state, method, params, headers);
    } catch (const McpErrorAnswer& answer) {
        // (The handshake reads the probe's errors itself.)
        if (method == modern::method_discover) throw;
        retry_with = version_to_retry_with(*state, answer);
        if (!retry_with) throw;
    }
    state->logger->info("{}: the server asks for protocol version {}; retrying {}", state->server_name, *retry_with,
                        method);
    state->modern_version = *retry_with;
    state->negotiated_version = *retry_with;
    state->transport->negotiated(*retry_with);
    co_return co_await request_once(state, std::move(method), std::move(params), std::move(headers));
}

awaitable<void> watch_ping(std::shared_ptr<ClientSession::State> state, SentRequest sent,
                           std::chrono::steady_clock::duration limit, std::shared_ptr<PingProbe> probe) {
    std::exception_ptr failure;
    try {
        co_await with_timeout(await_answer(std::move(state), std::move(sent)), limit);
    } catch (const McpErrorAnswer&) {
        // Any answer proves the server alive.
    } catch (const TimeoutError&) {
        failure = std::make_exception_ptr(McpError(fmt::format(
            "no answer to ping within {} seconds", std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    } catch (...) {
        failure = std::current_exception();
    }
    probe->settle(std::move(failure));
}

awaitable<void> notify(std::shared_ptr<ClientSession::State> state, std::string method, json params) {
    if (state->closed_reason) throw McpError(*state->closed_reason);
    try {
        co_await state->transport->send(outgoing_notification(method, params));
    } catch (const TransportError& e) {
        state->fail_all(std::string(kConnectionClosed) + ": " + e.what());
        throw McpError(*state->closed_reason);
    }
}

awaitable<void> close_once(std::shared_ptr<ClientSession::State> state) {
    if (state->close_done) {
        co_await state->close_done->wait();
        co_return;
    }
    auto done = state->close_done = std::make_shared<AsyncEvent>(state->executor);
    state->fail_all(kConnectionClosed);
    if (state->listener) state->listener->cancel();
    if (state->reader) state->reader->cancel();
    try {
        co_await state->transport->close();
    } catch (const std::exception& e) {
        state->logger->warn("{}: closing the transport failed: {}", state->server_name, e.what());
    }
    try {
        co_await state->parts.join();
    } catch (const std::exception&) {
        // A part that failed failed the connection already.
    }
    done->set();
}

}  // namespace

void ClientSession::start() {
    if (state_->started) return;
    state_->started = true;
    state_->transport->set_pending_probe([weak = std::weak_ptr<State>(state_)] {
        const auto state = weak.lock();
        return state && !state->pending.empty();
    });
    // Should a part fail, the connection ends with its failure.
    state_->parts.on_failure([weak = std::weak_ptr<State>(state_)](std::exception_ptr failure) {
        const auto state = weak.lock();
        if (!state) return;
        std::string reason = std::string(kConnectionClosed) + ": " + failure_text(failure);
        state->fail_all(reason);
    });
    state_->reader = state_->parts.spawn(read_loop(state_));
}

void ClientSession::on_notification(NotificationHandler handler) { state_->notification_handler = std::move(handler); }

void ClientSession::on_request(RequestHandler handler) { state_->request_handler = std::move(handler); }

namespace {

json initialize_params() {
    return json{{"protocolVersion", protocol_version},
                {"capabilities", client_capabilities()},
                {"clientInfo", {{"name", client_name}, {"version", client_version}}}};
}

}  // namespace

OutgoingMessage initialize_request_message() { return outgoing_request(0, "initialize", initialize_params()); }

awaitable<json> ClientSession::initialize() {
    json result = co_await mcp::request(state_, "initialize", initialize_params());
    if (!result.is_object()) throw McpError("The server's initialize result is not an object");
    auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string())
        throw McpError("The server's initialize result names no protocol version");
    const auto& answered = version->get_ref<const std::string&>();
    if (std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(), answered) ==
        supported_protocol_versions.end())
        throw McpError("Unsupported protocol version from the server: " + answered);
    state_->negotiated_version = answered;
    state_->transport->negotiated(answered);
    co_await notify(state_, "notifications/initialized", json());
    co_return result;
}

awaitable<json> ClientSession::request(std::string method, json params) {
    co_return co_await qel::mcp::request(state_, std::move(method), std::move(params));
}

void ClientSession::speak_modern(std::string version) {
    state_->modern_version = version;
    state_->negotiated_version = version;
    state_->transport->negotiated(version);
}

void ClientSession::speak_legacy() {
    if (state_->modern_version.empty()) return;
    state_->modern_version.clear();
    state_->negotiated_version.clear();
    state_->transport->negotiated({});
}

bool ClientSession::modern() const { return !state_->modern_version.empty(); }

const std::optional<std::string>& ClientSession::closed_reason() const { return state_->closed_reason; }

bool ClientSession::mirrors_headers() const { return modern() && state_->transport->modern_version().has_value(); }

const std::string& ClientSession::protocol_version() const { return state_->negotiated_version; }

std::optional<std::chrono::milliseconds> ClientSession::tools_ttl() const { return state_->tools_ttl; }

namespace {

// A result of a kind this client does not know must not pass for a complete one (MCP
// 2026-07-28 "resultType").
void refuse_unknown_result_kind(const json& result) {
    if (modern::result_kind(result) == modern::ResultKind::unknown)
        throw McpError(modern::unusable_result_message(result));
}

// A modern server's answer stream that broke before the answer loses the request (there is no
// session to resume it in); a listing can simply be asked again, under a new id.
bool lost_in_a_broken_stream(const ClientSession::State& state, const McpError& failure) {
    return !state.modern_version.empty() && !state.closed_reason && !dynamic_cast<const McpErrorAnswer*>(&failure) &&
           !dynamic_cast<const TransportError*>(&failure);
}

awaitable<json> list_page(std::shared_ptr<ClientSession::State> state, const json& params) {
    std::optional<std::string> lost;
    try {
        co_return co_await request(state, "tools/list", params);
    } catch (const McpError& failure) {
        if (!lost_in_a_broken_stream(*state, failure)) throw;
        lost = failure.what();
    }
    state->logger->info("{}: tools/list was lost ({}); asking again", state->server_name, *lost);
    co_return co_await request(state, "tools/list", params);
}

}  // namespace

awaitable<std::vector<json>> ClientSession::list_tools() {
    std::vector<json> records;
    std::vector<std::string> cursors_seen;
    json params;
    for (std::size_t page = 1;; ++page) {
        json result = co_await list_page(state_, params);
        refuse_unknown_result_kind(result);
        if (page == 1) {
            const auto ttl = modern::ttl_ms(result);
            state_->tools_ttl = ttl ? std::optional(std::chrono::milliseconds(*ttl)) : std::nullopt;
        }
        auto tools = result.is_object() ? result.find("tools") : result.end();
        if (!result.is_object() || tools == result.end() || !tools->is_array())
            throw McpError("The server's tools/list result has no list of tools");
        for (auto& tool : *tools) {
            if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string())
                throw McpError("The server's tools/list result holds a tool without a name");
            records.push_back(std::move(tool));
        }
        const auto next = result.find("nextCursor");
        if (next == result.end() || !next->is_string()) break;
        const std::string& cursor = next->get_ref<const std::string&>();
        if (std::find(cursors_seen.begin(), cursors_seen.end(), cursor) != cursors_seen.end()) {
            state_->logger->warn("{}: tools/list repeated a cursor after {} page(s); the list ends there",
                                 state_->server_name, page);
            break;
        }
        if (page >= max_tool_pages) {
            state_->logger->warn("{}: tools/list has more than {} pages; the list ends there", state_->server_name,
                                 max_tool_pages);
            break;
        }
        cursors_seen.push_back(cursor);
        params = json{{"cursor", cursor}};
    }
    co_return records;
}

awaitable<void> ClientSession::send_ping() {
    if (modern()) co_return;
    try {
        co_await mcp::request(state_, "ping", json());
    } catch (const McpErrorAnswer&) {
        // Any answer proves the server alive.
    }
}

awaitable<std::shared_ptr<PingProbe>> ClientSession::ping_ahead(std::chrono::steady_clock::duration limit) {
    auto probe = std::make_shared<PingProbe>(state_->executor);
    if (modern() && !state_->closed_reason) {
        probe->settle(nullptr);
        co_return probe;
    }
    std::optional<SentRequest> sent;
    try {
        SentRequest request = co_await send_request(state_, "ping", json());
        sent.emplace(std::move(request));
    } catch (const McpError&) {
        probe->settle(std::current_exception());
    }
    if (sent) state_->parts.spawn(watch_ping(state_, std::move(*sent), limit, probe));
    co_return probe;
}

awaitable<json> ClientSession::call_tool(const std::string& name, const json& arguments,
                                         std::optional<modern::InputRetry> retry, HeaderList headers) {
    json result = co_await mcp::request(state_, "tools/call", modern::tool_call_params(name, arguments, retry),
                                        std::move(headers));
    if (!result.is_object()) throw McpError("The server's tools/call result is not an object");
    refuse_unknown_result_kind(result);
    co_return result;
}

namespace {

// One subscriptions/listen stream after another while the session lives. A stream that ends or
// breaks may have missed a change: the tools count as changed then.
awaitable<void> keep_listening(std::shared_ptr<ClientSession::State> state) {
    auto executor = co_await asio::this_coro::executor;
    std::chrono::seconds pause(1);
    for (;;) {
        bool refused = false;
        try {
            co_await request(state, std::string(modern::method_listen), modern::listen_for_tool_changes_params());
        } catch (const McpErrorAnswer& answer) {
            refused = true;
            state->logger->info("{}: the server does not send tool-list changes ({}); its tools are listed again as "
                                "its listings' time to live says",
                                state->server_name, answer.what());
        } catch (const McpError&) {
        }
        if (refused || state->closed_reason) co_return;
        state->logger->debug("{}: the tool-change stream ended; opening it again in {} s", state->server_name,
                             pause.count());
        if (state->notification_handler)
            state->notification_handler(std::string(modern::notification_tools_list_changed), json::object());
        asio::steady_timer timer(executor, pause);
        co_await timer.async_wait(use_awaitable);
        pause = std::min(pause * 2, std::chrono::seconds(60));
        if (state->closed_reason) co_return;
    }
}

}  // namespace

void ClientSession::listen_for_tool_changes() {
    if (!modern() || state_->listening || state_->closed_reason) return;
    state_->listening = true;
    state_->listener = state_->parts.spawn(keep_listening(state_));
}

ClientSession::StrayOutput ClientSession::stray_output() const {
    return {state_->first_line_not_json, state_->transport->last_error_output()};
}

awaitable<void> ClientSession::close() {
    // Closing must finish even for a caller that was cancelled (or is cancelled meanwhile): run it
    // on its own, detached from the caller's cancellation, and wait for it.
    co_await asio::this_coro::reset_cancellation_state();
    auto executor = state_->executor;
    co_await asio::co_spawn(executor, close_once(state_),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

}  // namespace qel::mcp
