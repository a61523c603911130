#include "platform/mcp/streamable_http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <optional>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/async_event.hpp"
#include "platform/async/async_queue.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/task_group.hpp"
#include "platform/json.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/decode.hpp"
#include "platform/mcp/http_connection.hpp"
#include "platform/mcp/http_pool.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/modern/protocol.hpp"
#include "platform/mcp/modern/request_shape.hpp"
#include "platform/mcp/remote_common.hpp"
#include "platform/mcp/sse_parser.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

using clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

using namespace remote;
// JSON-RPC "server error" range: what we report for a request the transport could not complete.
constexpr int transport_error_code = -32000;

// What a server does to a keep-alive connection it has closed meanwhile.
bool is_stale_connection(const error_code& ec) {
    // The same codes on a connection that was just opened are real failures, which is why
    // exchange() also asks whether the lease was reused before it tries again.
    return is_end_of_stream(ec) || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

// Whether `message` is the response (or error answer) to request `id`.
bool answers(const IncomingMessage& message, const json& id) {
    return (message.kind == IncomingMessage::Kind::response || message.kind == IncomingMessage::Kind::error_answer) &&
           jsonrpc::same_id(message.id, id);
}

// An answer whose header has been read; its body is read piece by piece.
struct Answer {
    // Owning the lease ties the connection to this answer: a path that returns without calling
    // pool.release() drops the connection together with the Answer.
    HttpPool::Lease lease;
    // Holds bytes received but not yet parsed, possibly the start of the body read along with the
    // header, so the same buffer must serve read_header() and every later read_some().
    beast::flat_buffer buffer;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    // read_piece() lets the parser write body bytes here and returns a view into it. Each read
    // overwrites the last, so a piece must be used or copied before the next call.
    std::vector<char> chunk = std::vector<char>(16 * 1024);

    const http::response<http::buffer_body>& response() const { return parser->get(); }
    unsigned status() const { return parser->get().result_int(); }
};

// The result of one read. With end set and no ec the body is complete; end together with ec means
// the server closed the connection; ec without end is a failure. The data may be empty although
// more will follow.
struct Piece {
    error_code ec;
    bool end = false;
    std::string_view data;
};

awaitable<Piece> read_piece(Answer& answer) {
    Piece piece;
    // A finished body must not be read again: on a keep-alive connection the read would wait for
    // bytes that belong to no answer.
    if (answer.parser->is_done()) {
        piece.end = true;
        co_return piece;
    }
    auto& body = answer.parser->get().body();
    // The parser advances these two as it writes, so they are set anew before each read.
    // Afterwards size is the space left: with 12384 of the 16384 bytes unused, the piece holds
    // 4000.
    body.data = answer.chunk.data();
    body.size = answer.chunk.size();
    error_code ec = co_await answer.lease.connection().read_some(answer.buffer, *answer.parser);
    // Beast reports need_buffer when the chunk is full, which only means that the next call has to
    // supply space again.
    if (ec == http::error::need_buffer) ec = {};
    if (is_end_of_stream(ec) && !answer.parser->is_done()) {
        piece.end = true;  // the server closed the connection: the body (or stream) ends here
        piece.ec = ec;
    } else if (ec) {
        piece.ec = ec;
    }
    if (!ec || ec == http::error::need_buffer)
        piece.data = std::string_view(answer.chunk.data(), answer.chunk.size() - answer.parser->get().body().size);
    co_return piece;
}

// The whole body, up to `limit` bytes; std::nullopt when it is longer.
awaitable<std::optional<std::string>> read_body(Answer& answer, std::size_t limit, error_code& failure) {
    std::string body;
    for (;;) {
        Piece piece = co_await read_piece(answer);
        // Checked before appending, so the body never grows past the limit: with a limit of 10 and
        // 8 bytes held, a piece of 3 gives up while a piece of 2 still fits. The rest stays
        // unread, so the connection cannot be reused.
        if (piece.data.size() + body.size() > limit) co_return std::nullopt;
        body.append(piece.data);
        if (piece.end || answer.parser->is_done()) {
            // A close by the server counts as a normal end here. For other errors the partial body
            // is still returned, so callers must look at failure and not only at whether there is
            // a body.
            if (piece.ec && !is_end_of_stream(piece.ec)) failure = piece.ec;
            co_return body;
        }
        if (piece.ec) {
            failure = piece.ec;
            co_return body;
        }
    }
}

struct HttpState;

// A request's exchange (or the server's own stream) while it runs.
struct Exchange {
    json id;
    bool ping = false;
    std::shared_ptr<BackgroundTask> task;
};

// A request's place after the pings: a ping's POST is written before that of any request sent
// after it, so that the server sees them in the order they were sent (the ping goes ahead of a
// call to prove the connection, and its answer is not awaited first).
struct WriteOrder {
    std::shared_ptr<AsyncEvent> after;    // the latest ping not yet written, if any
    std::shared_ptr<AsyncEvent> written;  // a ping's own: set once it is written or has failed
};

struct HttpState {
    HttpState(const asio::any_io_executor& executor_, HttpUrl url_, HeaderList headers_, StreamableHttpLimits limits_)
        : executor(executor_),
          url(std::move(url_)),
          headers(std::move(headers_)),
          limits(limits_),
          // (One place more for the server's own event stream, which stays open.)
          pool(executor_, url, HttpPool::default_max_in_flight + 1),
          inbox(executor_),
          parts(executor_) {}

    asio::any_io_executor executor;
    HttpUrl url;
    HeaderList headers;
    StreamableHttpLimits limits;
    HttpPool pool;
    AsyncQueue<Inbound> inbox;
    std::optional<std::string> session_id;
    std::string protocol_version;
    bool closed = false;
    bool broken = false;
    std::optional<std::string> broken_reason;
    // The probe's answer to initialize, handed out for the session's own initialize request.
    std::vector<IncomingMessage> primed_before;
    std::optional<std::vector<IncomingMessage>> primed_response;
    json primed_id;
    std::list<std::shared_ptr<Exchange>> exchanges;
    // The exchanges run as the parts of the transport: close() waits for them, and one that fails
    // fails the connection.
    TaskScope parts;
    std::shared_ptr<RequestAuthorizer> authorizer;
    // The Authorization value the authorizer gave for the latest request.
    std::optional<std::string> authorization;
    std::shared_ptr<AsyncEvent> ping_unwritten;

    http::request<http::string_body> make_request(http::verb verb, std::string body,
                                                  const HeaderList& message_headers = {}) const {
        http::request<http::string_body> request{verb, url.target, 11};
        request.set(http::field::host, url.authority());
        request.set(http::field::user_agent, user_agent);
        for (const auto& [name, value] : headers) request.set(name, value);
        if (authorization) request.set(http::field::authorization, *authorization);
        if (verb == http::verb::get) {
            request.set(http::field::accept, "text/event-stream");
        } else if (verb == http::verb::post) {
            request.set(http::field::accept, "application/json, text/event-stream");
            request.set(http::field::content_type, "application/json");
        }
        if (session_id) request.set("Mcp-Session-Id", *session_id);
        if (!protocol_version.empty()) request.set("MCP-Protocol-Version", protocol_version);
        for (const auto& [name, value] : message_headers) request.set(name, value);
        request.body() = std::move(body);
        request.prepare_payload();
        return request;
    }

    // MCP 2026-07-28 and later: no session, no stream of the server's own, no resumption; every
    // POST says what it is in headers.
    bool speaks_modern() const { return modern::is_modern_version(protocol_version); }

    void take_session_id(const http::response<http::buffer_body>& response) {
        if (session_id || speaks_modern()) return;
        auto found = response.find("Mcp-Session-Id");
        if (found == response.end()) return;
        std::string_view value = found->value();
        // Visible ASCII only; anything else we could not send back safely.
        for (char c : value)
            if (c < 0x21 || c > 0x7e) return;
        if (!value.empty()) session_id = std::string(value);
    }

    void deliver(IncomingMessage message) {
        if (!closed) inbox.push(Inbound{Inbound::Kind::message, {}, std::move(message)});
    }

    // The request alone fails: its caller gets an error answer. A ping that fails, however, says
    // that the session cannot be used: the whole connection ends.
    void fail_request(const json& id, const std::string& reason) {
        if (closed) return;
        for (const auto& running : exchanges)
            if (running->ping && jsonrpc::same_id(running->id, id)) return fail_connection("the ping failed: " + reason);
        log::get("client")->debug("Streamable HTTP {}: request {} failed: {}", url.str(), id.dump(), reason);
        deliver(error_answer(id, transport_error_code, reason));
    }

    // The whole connection is over: every request waiting on it fails.
    void fail_connection(const std::string& reason) {
        // Several requests can meet the same expired session; only the first reports it, so the
        // inbox gets a single failure and broken_reason keeps the first cause.
        if (closed || broken) return;
        broken = true;
        broken_reason = reason;
        log::get("client")->warn("Streamable HTTP {}: {}", url.str(), reason);
        inbox.push(Inbound{Inbound::Kind::failure, reason});
    }

    // The answers of servers that no longer know the session id we sent: MCP prescribes 404, the
    // SDKs' stateful servers (and the reference server) say 400 "No valid session ID provided".
    bool session_gone(unsigned status) const { return session_id && (status == 404 || status == 400); }
    std::string expired_reason(unsigned status) const {
        return fmt::format("the server at {} no longer knows our session (HTTP {}): it must be reconnected", url.str(),
                           status);
    }
};

// The messages of one text from the server into the inbox; whether one of them answers `id`.
awaitable<bool> deliver_text(std::shared_ptr<HttpState> state, std::string text, json id = json()) {
    auto messages = co_await decode_received(std::move(text));
    bool answered = false;
    for (auto& message : messages) {
        if (!id.is_null() && answers(message, id)) answered = true;
        state->deliver(std::move(message));
    }
    co_return answered;
}

// A modern server routes a POST by its headers (and refuses one whose headers do not match the
// body): ours first, then the message's own (Mcp-Param-*). An older server gets the message's alone.
HeaderList post_headers(const HttpState& state, const OutgoingMessage& message) {
    if (!state.speaks_modern()) return message.headers;
    HeaderList headers;
    if (!message.method.empty())
        for (auto& header : modern::request_headers(state.protocol_version, message.method, message.name))
            headers.emplace_back(std::move(header.name), std::move(header.value));
    headers.insert(headers.end(), message.headers.begin(), message.headers.end());
    return headers;
}

// A modern server refuses a request it finds fault with (-32020, -32022) with a 4xx whose body is
// the JSON-RPC error answer: that answer, as the server gave it, is the request's. Whether it was one.
awaitable<bool> deliver_error_body(std::shared_ptr<HttpState> state, std::string body, const json& id) {
    auto messages = co_await decode_received(std::move(body));
    if (messages.size() != 1 || messages.front().kind != IncomingMessage::Kind::error_answer) co_return false;
    IncomingMessage& answer = messages.front();
    // A server that could not read the id answers with null; the request is ours all the same.
    if (!answer.id.is_null() && !jsonrpc::same_id(answer.id, id)) co_return false;
    answer.id = id;
    answer.message["id"] = id;
    state->deliver(std::move(answer));
    co_return true;
}

std::string status_text(const Answer& answer) {
    return fmt::format("HTTP {} {}", answer.status(), excerpt(answer.response().reason()));
}

// Sends one message and reads the answer's header. A reused connection that turns out closed
// before any answer is replaced once. Throws TransportError with a readable reason.
awaitable<Answer> exchange(std::shared_ptr<HttpState> state, http::verb verb, std::string body,
                           std::optional<clock::time_point> header_deadline,
                           std::optional<std::string> last_event_id = std::nullopt, WriteOrder order = {},
                           const HeaderList& message_headers = {}) {
    const auto deadline = clock::now() + state->limits.post;
    // Set however this ends, so that nothing waits for a ping that failed.
    struct Written {
        std::shared_ptr<AsyncEvent> event;
        void set() {
            if (event) std::exchange(event, nullptr)->set();
        }
        ~Written() { set(); }
    } written{std::move(order.written)};
    if (order.after) {
        co_await order.after->wait();
        // The ping showed the session unusable: the request is not sent on it.
        if (state->broken) throw TransportError(*state->broken_reason);
    }
    if (state->authorizer) state->authorization = co_await state->authorizer->authorization();
    const std::size_t size = body.size();
    auto request = state->make_request(verb, std::move(body), message_headers);
    if (last_event_id) request.set("Last-Event-ID", *last_event_id);
    Answer answer;
    answer.lease = co_await state->pool.acquire(deadline, size);
    for (int attempt = 0;; ++attempt) {
        answer.parser = std::make_unique<http::response_parser<http::buffer_body>>();
        answer.parser->body_limit(boost::none);  // event streams are bounded by the event parser
        answer.buffer.clear();
        auto& connection = answer.lease.connection();
        connection.expires_at(deadline);
        error_code ec = co_await connection.write(request);
        written.set();
        if (!ec) {
            if (header_deadline)
                connection.expires_at(*header_deadline);
            else
                connection.expires_never();  // a tool's answer may take as long as the tool
            ec = co_await connection.read_header(answer.buffer, *answer.parser);
        }
        if (!ec) co_return answer;
        co_await throw_if_cancelled();
        if (state->closed) throw TransportError("Streamable HTTP transport is closed");
        if (attempt == 0 && answer.lease.reused() && is_stale_connection(ec)) {
            co_await state->pool.reconnect(answer.lease, deadline);
            continue;
        }
        if (ec == beast::error::timeout)
            throw TransportError(fmt::format("{} {} sent no answer within {} seconds", http::to_string(verb),
                                             state->url.str(),
                                             std::chrono::duration<double>(state->limits.post).count()));
        throw TransportError(
            fmt::format("{} to {} failed: {}", http::to_string(verb), state->url.str(), describe_network_error(ec)));
    }
}

// The reason of an HTTP error answer, with the beginning of its body; the connection is given back.
awaitable<std::string> describe_refusal(std::shared_ptr<HttpState> state, Answer answer,
                                        std::string* whole_body = nullptr) {
    error_code failure;
    answer.lease.connection().expires_after(state->limits.post);
    auto body = co_await read_body(answer, error_body_limit, failure);
    if (whole_body && body && !failure) *whole_body = *body;
    std::string detail = body ? excerpt(*body) : std::string();
    unsigned status = answer.status();
    bool keep = body && !failure && answer.parser->is_done() && answer.response().keep_alive();
    std::string text = status_text(answer);
    state->pool.release(std::move(answer.lease), keep);
    std::string reason = fmt::format("{} answered {}{}", state->url.str(), text, detail.empty() ? "" : ": " + detail);
    if (status == 401) reason += " (the server requires authorization)";
    if (status == 403) reason += " (the server refused authorization)";
    if (status / 100 == 3) reason += " (redirects are not followed)";
    co_return reason;
}

// A 401 or 403 put to the authorizer: whether to send the request again, or why it fails.
awaitable<RequestAuthorizer::Verdict> put_refusal(std::shared_ptr<HttpState> state, Answer answer) {
    std::string challenge;
    auto [first, last] = answer.response().equal_range(http::field::www_authenticate);
    for (auto field = first; field != last; ++field) {
        if (!challenge.empty()) challenge += ", ";
        challenge += std::string(field->value());
    }
    const unsigned status = answer.status();
    std::string reason = co_await describe_refusal(state, std::move(answer));
    auto verdict = co_await state->authorizer->refused(status, std::move(challenge));
    if (!verdict.retry) verdict.message = verdict.message.empty() ? reason : verdict.message + "; " + reason;
    co_return verdict;
}

bool is_refusal(const std::shared_ptr<HttpState>& state, unsigned status) {
    return state->authorizer && (status == 401 || status == 403);
}

// Reads an event-stream answer to request `id`, resuming it when it breaks off before the
// response and the server made that possible. Everything it carries goes to the inbox.
awaitable<void> follow_stream(std::shared_ptr<HttpState> state, Answer answer, json id) {
    auto log = log::get("client");
    std::string last_id;
    std::optional<std::uint64_t> retry_ms;
    int fruitless = 0;
    int resumed = 0;
    for (;;) {
        SseParser events(state->limits.max_message_bytes);
        bool answered = false;
        bool progressed = false;
        std::optional<std::string> failure;
        for (;;) {
            Piece piece = co_await read_piece(answer);
            if (state->closed) co_return;
            if (piece.ec && !piece.end) {
                co_await throw_if_cancelled();
                failure = describe_network_error(piece.ec);
            }
            std::vector<SseEvent> ready;
            std::optional<std::string> too_large;
            try {
                ready = events.feed(piece.data);
            } catch (const SseLimitError& error) {
                too_large = error.what();
            }
            if (too_large) {
                state->fail_request(id, *too_large);
                co_return;  // the lease closes the connection
            }
            for (SseEvent& event : ready) {
                progressed = true;
                if (event.type != "message") {
                    log->debug("Streamable HTTP {}: ignored event '{}'", state->url.str(), excerpt(event.type));
                    continue;
                }
                if (event.data.empty()) continue;  // a priming event: it only carries an id for resuming
                if (co_await deliver_text(state, std::move(event.data), id)) answered = true;
            }
            if (!events.last_event_id().empty()) last_id = events.last_event_id();
            if (events.retry_ms()) retry_ms = events.retry_ms();
            if (answered || piece.end || failure) break;
        }
        if (answered) {
            bool keep = answer.parser->is_done() && answer.response().keep_alive();
            state->pool.release(std::move(answer.lease), keep);
            co_return;
        }
        state->pool.release(std::move(answer.lease), false);
        if (last_id.empty() || !retry_ms || state->speaks_modern()) {
            state->fail_request(id, failure ? fmt::format("the answer stream from {} failed: {}", state->url.str(), *failure)
                                            : fmt::format("the answer stream from {} ended before the response",
                                                          state->url.str()));
            co_return;
        }
        fruitless = progressed ? 0 : fruitless + 1;
        if (fruitless > state->limits.max_fruitless_resumptions) {
            state->fail_request(id, fmt::format("the answer stream from {} ended before the response, and resuming it "
                                                "brought nothing {} times",
                                                state->url.str(), fruitless));
            co_return;
        }
        if (resumed >= state->limits.max_resumptions) {
            state->fail_request(id, fmt::format("the answer stream from {} was resumed {} times without bringing the "
                                                "response",
                                                state->url.str(), resumed));
            co_return;
        }
        // A server that asks for no wait at all must not have us reconnecting as fast as we can.
        const std::chrono::milliseconds retry(std::min<std::uint64_t>(*retry_ms, 24u * 3600u * 1000u));
        asio::steady_timer pause{state->executor, resume_delay(state->limits, resumed++, retry)};
        co_await pause.async_wait(use_nothrow_awaitable);
        co_await throw_if_cancelled();
        if (state->closed) co_return;
        log->debug("Streamable HTTP {}: resuming the answer stream after event id {}", state->url.str(), excerpt(last_id));
        std::optional<std::string> resume_failure;
        try {
            answer = co_await exchange(state, http::verb::get, std::string(), std::nullopt, last_id);
        } catch (const TransportError& error) {
            resume_failure = error.what();
        }
        if (resume_failure) {
            state->fail_request(id, *resume_failure);
            co_return;
        }
        if (state->session_gone(answer.status())) {
            state->fail_connection(state->expired_reason(answer.status()));
            co_return;
        }
        if (answer.status() != 200 || media_type(answer.response()[http::field::content_type]) != "text/event-stream") {
            std::string reason = co_await describe_refusal(state, std::move(answer));
            state->fail_request(id, "resuming the answer stream failed: " + reason);
            co_return;
        }
    }
}

// A request's whole exchange, run on its own so that send() returns at once; every failure ends
// as an error answer for `id`.
awaitable<void> run_request(std::shared_ptr<HttpState> state, OutgoingMessage message, WriteOrder order) {
    const json& id = message.id;
    std::optional<std::string> failure;
    try {
        // The body stays for a retry after a refusal that a fresh token answers.
        Answer answer = co_await exchange(state, http::verb::post, message.text, std::nullopt, std::nullopt,
                                          std::move(order), post_headers(*state, message));
        if (state->closed) co_return;
        if (is_refusal(state, answer.status())) {
            auto verdict = co_await put_refusal(state, std::move(answer));
            if (!verdict.retry) {
                state->fail_request(id, verdict.message);
                co_return;
            }
            answer = co_await exchange(state, http::verb::post, std::move(message.text), std::nullopt, std::nullopt, {},
                                       post_headers(*state, message));
            if (state->closed) co_return;
            if (is_refusal(state, answer.status())) {
                state->fail_request(id, (co_await put_refusal(state, std::move(answer))).message);
                co_return;
            }
        }
        state->take_session_id(answer.response());
        const unsigned status = answer.status();
        if (state->session_gone(status)) {
            state->fail_connection(state->expired_reason(status));
            co_return;
        }
        if (status / 100 != 2) {
            std::string body;
            failure = co_await describe_refusal(state, std::move(answer), &body);
            if (state->speaks_modern() && status / 100 == 4) {
                const bool answered = co_await deliver_error_body(state, std::move(body), id);
                if (answered) co_return;
            }
        } else if (std::string type = media_type(answer.response()[http::field::content_type]);
                   type == "text/event-stream") {
            co_await follow_stream(state, std::move(answer), id);
        } else if (type == "application/json") {
            error_code read_failure;
            auto text = co_await read_body(answer, state->limits.max_message_bytes, read_failure);
            if (!text) {
                failure = fmt::format("the answer from {} is larger than the {} byte limit", state->url.str(),
                                      state->limits.max_message_bytes);
            } else if (read_failure) {
                co_await throw_if_cancelled();
                failure = fmt::format("reading the answer from {} failed: {}", state->url.str(),
                                      describe_network_error(read_failure));
            } else {
                bool keep = answer.parser->is_done() && answer.response().keep_alive();
                state->pool.release(std::move(answer.lease), keep);
                bool complete = co_await deliver_text(state, std::move(*text), id);
                if (!complete) failure = fmt::format("the answer from {} holds no response to the request", state->url.str());
            }
        } else {
            failure = fmt::format("{} answered {} with {}", state->url.str(), status_text(answer),
                                  type.empty() ? std::string("no content") : "content type '" + excerpt(type) + "'");
        }
    } catch (const TransportError& error) {
        failure = error.what();
    } catch (const boost::system::system_error&) {
        co_return;  // cancelled: closing, or the caller gave the request up
    }
    if (failure) state->fail_request(id, *failure);
}

// The server's own event stream (GET), on which it sends what belongs to no request of ours: a
// request for input that it did not tie to the tool call, a notification. A server that offers
// none (405, or anything but an event stream) is left at that; one that ends it is not asked again.
awaitable<void> listen_to_server(std::shared_ptr<HttpState> state) {
    auto log = log::get("client");
    try {
        Answer answer = co_await exchange(state, http::verb::get, std::string(), std::nullopt);
        if (state->closed) co_return;
        if (answer.status() != 200 || media_type(answer.response()[http::field::content_type]) != "text/event-stream") {
            log->debug("Streamable HTTP {}: the server offers no event stream of its own ({})", state->url.str(),
                       status_text(answer));
            state->pool.release(std::move(answer.lease), false);
            co_return;
        }
        SseParser events(state->limits.max_message_bytes);
        for (;;) {
            Piece piece = co_await read_piece(answer);
            if (state->closed) co_return;
            std::vector<SseEvent> ready = events.feed(piece.data);
            for (SseEvent& event : ready)
                if (event.type == "message" && !event.data.empty()) co_await deliver_text(state, std::move(event.data));
            if (piece.end || piece.ec) break;
        }
        state->pool.release(std::move(answer.lease), false);
        log->debug("Streamable HTTP {}: the server's own event stream ended", state->url.str());
    } catch (const TransportError& error) {
        log->debug("Streamable HTTP {}: the server's own event stream failed: {}", state->url.str(), error.what());
    } catch (const SseLimitError& error) {
        log->warn("Streamable HTTP {}: the server's own event stream failed: {}", state->url.str(), error.what());
    } catch (const boost::system::system_error&) {
        // cancelled: closing
    }
}

// A notification or response: accepted with any 2xx.
awaitable<void> post_one_way(std::shared_ptr<HttpState> state, OutgoingMessage message) {
    const auto header_deadline = clock::now() + state->limits.post;
    Answer answer = co_await exchange(state, http::verb::post, message.text, header_deadline, std::nullopt, {},
                                      post_headers(*state, message));
    for (int attempt = 0; is_refusal(state, answer.status()); ++attempt) {
        auto verdict = co_await put_refusal(state, std::move(answer));
        if (!verdict.retry || attempt > 0) throw TransportError(verdict.message);
        answer = co_await exchange(state, http::verb::post, message.text, clock::now() + state->limits.post,
                                   std::nullopt, {}, post_headers(*state, message));
    }
    const unsigned status = answer.status();
    if (state->session_gone(status)) {
        state->fail_connection(state->expired_reason(status));
        throw TransportError(state->expired_reason(status));
    }
    if (status / 100 != 2) {
        // (GCC 12 frees the operand of `throw X(co_await ...)` twice: the reason is awaited first.)
        std::string reason = co_await describe_refusal(state, std::move(answer));
        throw TransportError(reason);
    }
    // Read what little came with the acceptance, so that the connection can carry the next message.
    error_code failure;
    answer.lease.connection().expires_at(header_deadline);
    auto rest = co_await read_body(answer, error_body_limit, failure);
    bool keep = rest && !failure && answer.parser->is_done() && answer.response().keep_alive();
    state->pool.release(std::move(answer.lease), keep);
}

// Listed in the exchanges while it runs.
awaitable<void> listed(std::shared_ptr<HttpState> state, std::list<std::shared_ptr<Exchange>>::iterator position,
                       awaitable<void> work) {
    struct Unlist {
        HttpState& state;
        std::list<std::shared_ptr<Exchange>>::iterator position;
        ~Unlist() { state.exchanges.erase(position); }
    } unlist{*state, position};
    co_await std::move(work);
}

// Runs `work` as a part of the transport.
void start(const std::shared_ptr<HttpState>& state, std::shared_ptr<Exchange> entry, awaitable<void> work) {
    auto position = state->exchanges.insert(state->exchanges.end(), entry);
    entry->task = state->parts.spawn(listed(state, position, std::move(work)));
}

class StreamableHttpTransport final : public Transport {
   public:
    explicit StreamableHttpTransport(std::shared_ptr<HttpState> state, std::optional<std::string> chosen_modern = {})
        : state_(std::move(state)), chosen_modern_(std::move(chosen_modern)) {}
    ~StreamableHttpTransport() override { shut_down(*state_); }

    awaitable<std::optional<IncomingMessage>> receive() override {
        auto state = state_;  // kept alive while waiting
        co_return co_await next_message(state->inbox, state->closed);
    }

    awaitable<void> send(OutgoingMessage message) override {
        auto state = state_;
        if (state->closed) throw TransportError("Streamable HTTP transport is closed");
        if (state->broken) throw TransportError(*state->broken_reason);
        const bool request = message.kind == OutgoingMessage::Kind::request;
        if (request && message.method == "initialize" && state->primed_response) {
            auto primed = std::move(*state->primed_response);
            state->primed_response.reset();
            for (auto& before : state->primed_before) state->deliver(std::move(before));
            state->primed_before.clear();
            // The probe's own request had an id of its own.
            const json probe_id = state->primed_id;
            for (auto& answer : primed) {
                if (answers(answer, probe_id) && answer.message.is_object()) {
                    answer.id = message.id;
                    answer.message["id"] = message.id;
                }
                state->deliver(std::move(answer));
            }
            co_return;
        }
        if (message.cancelled_id) {
            // Nobody waits for that answer any more: its stream need not hold a connection.
            for (auto& running : state->exchanges)
                if (jsonrpc::same_id(running->id, *message.cancelled_id))
                    running->task->cancel();
            // A modern server takes the answer stream we just closed as the cancellation: a POST
            // of the notification would only be one request more for it to refuse or ignore.
            if (state->speaks_modern()) co_return;
        }
        if (request) {
            auto entry = std::make_shared<Exchange>();
            entry->id = message.id;
            entry->ping = message.method == "ping";
            WriteOrder order;
            if (state->ping_unwritten && !state->ping_unwritten->is_set()) order.after = state->ping_unwritten;
            if (entry->ping) {
                order.written = std::make_shared<AsyncEvent>(state->executor);
                state->ping_unwritten = order.written;
            }
            start(state, std::move(entry), run_request(state, std::move(message), std::move(order)));
            co_return;
        }
        co_await post_one_way(state, std::move(message));
    }

    awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::this_coro::reset_cancellation_state();
        auto state = state_;
        if (state->closed) co_return;
        shut_down(*state);
        try {
            // Nobody may interrupt this wait; a part's failure was reported when it failed.
            co_await asio::co_spawn(state->executor, state->parts.join(),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
        } catch (const std::exception&) {
        }
        if (state->session_id) co_await end_session(state);
    }

    void negotiated(const std::string& protocol_version) override {
        state_->protocol_version = protocol_version;
        // Revisions from 2026-07-28 on have no such stream; nothing negotiated yet, no session.
        if (protocol_version.empty() || protocol_version >= "2026" || listening_ || state_->closed) return;
        listening_ = true;
        start(state_, std::make_shared<Exchange>(), listen_to_server(state_));
    }

    std::optional<std::string> modern_version() const override { return chosen_modern_; }

   private:
    bool listening_ = false;

    static void shut_down(HttpState& state) noexcept {
        if (state.closed) return;
        state.closed = true;
        state.parts.cancel_all();
        state.pool.close();
        state.inbox.push(Inbound{Inbound::Kind::end, {}});
    }

    // Tells the server that the session is over; whatever it answers is only worth a debug line.
    static awaitable<void> end_session(std::shared_ptr<HttpState> state) {
        auto log = log::get("client");
        const auto deadline = clock::now() + state->limits.close;
        // The pool has been closed by shut_down(), so this last request needs a connection of its
        // own. One deadline bounds connecting, writing and reading the header, so an unresponsive
        // server cannot hold up close() for longer.
        HttpConnection connection{state->executor, state->url};
        std::optional<std::string> failure;
        try {
            co_await connection.connect(deadline);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            log->debug("Streamable HTTP {}: ending the session failed: {}", state->url.str(), *failure);
            co_return;
        }
        auto request = state->make_request(http::verb::delete_, std::string());
        connection.expires_at(deadline);
        error_code ec = co_await connection.write(request);
        http::response_parser<http::string_body> response;
        response.body_limit(error_body_limit);
        beast::flat_buffer buffer;
        // The header is enough, as only the status is logged and the connection is closed right
        // after.
        if (!ec) ec = co_await connection.read_header(buffer, response);
        connection.close();
        if (ec)
            log->debug("Streamable HTTP {}: ending the session failed: {}", state->url.str(), describe_network_error(ec));
        else
            log->debug("Streamable HTTP {}: session ended (HTTP {})", state->url.str(), response.get().result_int());
    }

    std::shared_ptr<HttpState> state_;
    std::optional<std::string> chosen_modern_;
};

std::shared_ptr<HttpState> make_state(const asio::any_io_executor& executor, const std::string& url_text,
                                      HeaderList headers, StreamableHttpLimits limits,
                                      std::shared_ptr<RequestAuthorizer> authorizer) {
    auto url = parse_http_url(url_text);
    if (!url)
        throw TransportError(
            fmt::format("Invalid Streamable HTTP URL '{}': an http or https URL is needed",
                        excerpt(redact_url(url_text))));
    auto state = std::make_shared<HttpState>(executor, *url, std::move(headers), limits);
    state->authorizer = std::move(authorizer);
    state->parts.on_failure([weak = std::weak_ptr<HttpState>(state)](std::exception_ptr failure) {
        const auto state = weak.lock();
        if (!state) return;
        std::string reason = "an exchange failed: " + failure_text(failure);
        state->fail_connection(reason);
    });
    return state;
}

}  // namespace

clock::duration resume_delay(const StreamableHttpLimits& limits, int resumed, std::chrono::milliseconds retry) {
    const clock::duration first = std::max<clock::duration>(retry, limits.first_resume_floor);
    const clock::duration cap = std::max(first, limits.resume_delay_cap);
    clock::duration wait = first;
    for (int i = 0; i < resumed && wait < cap; ++i) wait *= 2;
    return std::min(wait, cap);
}

std::shared_ptr<Transport> make_streamable_http_transport(asio::any_io_executor executor, const std::string& url,
                                                          HeaderList headers, StreamableHttpLimits limits,
                                                          std::shared_ptr<RequestAuthorizer> authorizer,
                                                          std::string modern_version) {
    auto state = make_state(executor, url, std::move(headers), limits, std::move(authorizer));
    if (modern_version.empty()) return std::make_shared<StreamableHttpTransport>(std::move(state));
    state->protocol_version = modern_version;
    return std::make_shared<StreamableHttpTransport>(std::move(state), std::move(modern_version));
}

awaitable<ProbeResult> probe_streamable_http(asio::any_io_executor executor, const std::string& url, HeaderList headers,
                                             OutgoingMessage initialize_request, StreamableHttpLimits limits,
                                             std::shared_ptr<RequestAuthorizer> authorizer) {
    auto state = make_state(executor, url, std::move(headers), limits, std::move(authorizer));
    ProbeResult result;
    const json id = initialize_request.id;
    state->primed_id = id;
    std::optional<std::string> failure;
    std::optional<Answer> answer;
    try {
        answer.emplace(co_await exchange(state, http::verb::post, initialize_request.text, std::nullopt));
    } catch (const TransportError& error) {
        failure = error.what();
    }
    if (failure) {
        state->pool.close();
        result.legacy_reason = *failure;
        co_return result;
    }
    for (int attempt = 0; is_refusal(state, answer->status()); ++attempt) {
        auto verdict = co_await put_refusal(state, std::move(*answer));
        if (!verdict.retry || attempt > 0) {
            state->pool.close();
            throw TransportError(verdict.message);
        }
        answer.emplace(co_await exchange(state, http::verb::post, initialize_request.text, std::nullopt));
    }
    const unsigned status = answer->status();
    if (status == 401 || status == 403) {
        std::string reason = co_await describe_refusal(state, std::move(*answer));
        state->pool.close();
        throw TransportError(reason);
    }
    const std::string type = media_type(answer->response()[http::field::content_type]);
    if (status / 100 == 2 && type == "application/json") {
        error_code read_failure;
        auto text = co_await read_body(*answer, limits.max_message_bytes, read_failure);
        co_await throw_if_cancelled();
        std::vector<IncomingMessage> messages;
        if (text && !read_failure) messages = co_await decode_received(std::move(*text));
        if (std::any_of(messages.begin(), messages.end(), [&id](const auto& m) { return answers(m, id); })) {
            state->take_session_id(answer->response());
            bool keep = answer->parser->is_done() && answer->response().keep_alive();
            state->pool.release(std::move(answer->lease), keep);
            state->primed_response = std::move(messages);
            result.transport = std::make_shared<StreamableHttpTransport>(state);
            co_return result;
        }
        result.legacy_reason = "its 2xx answer holds no JSON-RPC response";
    } else if (status / 100 == 2 && type == "text/event-stream") {
        state->take_session_id(answer->response());
        SseParser events(limits.max_message_bytes);
        std::optional<std::vector<IncomingMessage>> response;
        std::optional<std::string> stream_failure;
        std::size_t held = 0;  // bytes of the messages kept for the session until the response
        while (!response && !stream_failure) {
            Piece piece = co_await read_piece(*answer);
            co_await throw_if_cancelled();
            std::vector<SseEvent> ready;
            try {
                ready = events.feed(piece.data);
            } catch (const SseLimitError& error) {
                stream_failure = error.what();
            }
            for (SseEvent& event : ready) {
                if (event.type != "message" || event.data.empty() || response || stream_failure) continue;
                const std::size_t size = event.data.size();
                auto messages = co_await decode_received(std::move(event.data));
                if (std::any_of(messages.begin(), messages.end(), [&id](const auto& m) { return answers(m, id); })) {
                    response = std::move(messages);
                } else if ((held += size) > limits.max_bytes_before_response) {
                    stream_failure = fmt::format("the answer stream from {} sent more than {} bytes before the "
                                                 "initialize response",
                                                 state->url.str(), limits.max_bytes_before_response);
                } else {
                    for (auto& message : messages) state->primed_before.push_back(std::move(message));
                }
            }
            if (!response && !stream_failure && (piece.end || piece.ec))
                stream_failure = fmt::format("the answer stream from {} ended before the initialize response",
                                             state->url.str());
        }
        if (stream_failure) {
            state->pool.close();
            throw TransportError(*stream_failure);
        }
        bool keep = answer->parser->is_done() && answer->response().keep_alive();
        state->pool.release(std::move(answer->lease), keep);
        state->primed_response = std::move(response);
        result.transport = std::make_shared<StreamableHttpTransport>(state);
        co_return result;
    } else {
        result.legacy_reason = status_text(*answer);
    }
    state->pool.close();
    co_return result;
}

awaitable<DiscoverAnswer> post_discover(asio::any_io_executor executor, const std::string& url, HeaderList headers,
                                        const OutgoingMessage& discover, const std::string& version,
                                        StreamableHttpLimits limits, std::shared_ptr<RequestAuthorizer> authorizer) {
    auto state = make_state(executor, url, std::move(headers), limits, std::move(authorizer));
    state->protocol_version = version;
    const HeaderList message_headers = post_headers(*state, discover);
    const json& id = discover.id;
    DiscoverAnswer result;
    // Closes whatever is left open however this ends.
    struct Closer {
        HttpState& state;
        ~Closer() { state.pool.close(); }
    } closer{*state};
    auto post = [&]() { return exchange(state, http::verb::post, discover.text, clock::now() + limits.post,
                                        std::nullopt, {}, message_headers); };
    std::optional<Answer> answer;
    try {
        answer.emplace(co_await post());
    } catch (const TransportError& error) {
        result.reason = error.what();
    }
    if (!answer) co_return result;
    for (int attempt = 0; is_refusal(state, answer->status()); ++attempt) {
        auto verdict = co_await put_refusal(state, std::move(*answer));
        if (!verdict.retry || attempt > 0) throw TransportError(verdict.message);
        answer.emplace(co_await post());
    }
    result.status = answer->status();
    if (result.status == 401 || result.status == 403) {
        std::string reason = co_await describe_refusal(state, std::move(*answer));
        throw TransportError(reason);
    }
    if (result.status / 100 != 2) {
        result.kind = DiscoverAnswer::Kind::status;
        result.reason = co_await describe_refusal(state, std::move(*answer), &result.body);
        co_return result;
    }
    result.kind = DiscoverAnswer::Kind::unusable;
    auto take_answer = [&](std::vector<IncomingMessage>& messages) {
        for (auto& message : messages)
            if (answers(message, id)) {
                result.kind = DiscoverAnswer::Kind::answer;
                result.message = std::move(message);
                return true;
            }
        return false;
    };
    const std::string type = media_type(answer->response()[http::field::content_type]);
    if (type == "application/json") {
        error_code read_failure;
        auto text = co_await read_body(*answer, limits.max_message_bytes, read_failure);
        co_await throw_if_cancelled();
        if (!text || read_failure) co_return result;
        auto messages = co_await decode_received(std::move(*text));
        take_answer(messages);
    } else if (type == "text/event-stream") {
        SseParser events(limits.max_message_bytes);
        std::size_t seen = 0;
        for (bool done = false; !done;) {
            Piece piece = co_await read_piece(*answer);
            co_await throw_if_cancelled();
            std::vector<SseEvent> ready;
            try {
                ready = events.feed(piece.data);
            } catch (const SseLimitError&) {
                co_return result;
            }
            for (SseEvent& event : ready) {
                if (event.type != "message" || event.data.empty() || done) continue;
                // What comes before the answer is of no use to a probe; it only may not be endless.
                if ((seen += event.data.size()) > limits.max_bytes_before_response) co_return result;
                auto messages = co_await decode_received(std::move(event.data));
                done = take_answer(messages);
            }
            if (piece.end || piece.ec) break;
        }
    }
    co_return result;
}

}  // namespace qel::mcp
