#include "platform/mcp/sse_transport.hpp"

#include <array>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/async/async_queue.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/task_group.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/http_connection.hpp"
#include "platform/mcp/http_pool.hpp"
#include "platform/mcp/remote_common.hpp"
#include "platform/mcp/sse_parser.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

using clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

using namespace remote;

// Keeps fractions, so a limit of 1500 ms reads as "1.5" in messages.
std::string seconds_text(clock::duration limit) {
    return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

// Everything one transport holds; shared by the transport object, its reader and its calls in
// flight, so that none of them can outlive what it uses.
struct StreamState {
    StreamState(const asio::any_io_executor& executor, HttpUrl stream_url, SseLimits stream_limits,
                std::vector<std::pair<std::string, std::string>> extra_headers)
        : executor(executor),
          url(std::move(stream_url)),
          headers(std::move(extra_headers)),
          limits(stream_limits),
          stream(executor, url),
          events(stream_limits.max_message_bytes),
          inbox(executor),
          parts(executor) {
        // The stream lives as long as the server keeps it open; the event parser bounds memory.
        parser.body_limit(boost::none);
    }

    asio::any_io_executor executor;
    HttpUrl url;
    HttpUrl endpoint;
    std::vector<std::pair<std::string, std::string>> headers;
    SseLimits limits;
    HttpConnection stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    SseParser events;
    std::array<char, 16 * 1024> chunk{};
    AsyncQueue<Inbound> inbox;
    bool closed = false;  // by close() or the transport's destruction
    bool ended = false;   // the stream ended or failed on its own
    std::optional<std::string> forced_failure;  // why fail() ended it
    std::unique_ptr<HttpPool> posts;  // keep-alive POSTs to the endpoint's origin, aborted by close()
    // The stream's reader and the watcher of its silence, as one (see start_parts()).
    TaskScope parts;
    bool reader_running = false;
    // Silence: the limit applies only while no request waits for its answer.
    std::function<bool()> pending;
    clock::time_point last_heard = clock::now();
    std::optional<std::string> silence_failure;
    asio::steady_timer silence_timer{executor};

    // (The caller keeps the state alive.)
    awaitable<void> deliver(SseEvent& event) {
        if (event.type == "message") {
            co_await deliver_text(inbox, std::move(event.data));
        } else {
            log::get("client")->debug("SSE stream {}: ignored event '{}'", url.str(), excerpt(event.type));
        }
    }

    // Synchronous, so that the transport's destructor can use it too.
    void shut_down() noexcept {
        if (closed) return;
        closed = true;
        parts.cancel_all();
        stream.close();
        if (posts) posts->close();
        inbox.push(Inbound{Inbound::Kind::end, {}});  // wakes a pending receive()
    }

    // The connection is unusable although the stream still runs: end it with `reason`.
    void fail(std::string reason) {
        // The first reason wins. Closing the socket makes the pending read fail, and
        // reader_finished() then replaces that read error with this reason; nothing is pushed to
        // the inbox here.
        if (closed || ended || forced_failure) return;
        forced_failure = std::move(reason);
        stream.close();
    }

    void reader_finished(std::optional<std::string> failure) {
        if (ended) return;
        if (forced_failure) failure = forced_failure;
        if (!closed) {
            ended = true;
            if (failure) {
                log::get("client")->warn("SSE stream {} failed: {}", url.str(), *failure);
                inbox.push(Inbound{Inbound::Kind::failure, std::move(*failure)});
            } else {
                log::get("client")->debug("SSE stream {} ended", url.str());
                inbox.push(Inbound{Inbound::Kind::end, {}});
            }
        }
        stream.close();
        reader_running = false;
        silence_timer.cancel();
    }
};

// Either ec or end is set, or neither. Neither with no events is normal: the piece held only part
// of an event, or a comment.
struct ReadResult {
    error_code ec;
    bool end = false;
    std::vector<SseEvent> events;
};

// The events completed by the next piece of the body, or its end. Throws SseLimitError.
awaitable<ReadResult> read_events(StreamState& state) {
    ReadResult result;
    // A read can bring the last data and complete the body at once. Its events are returned by
    // that call, and the end is reported by the next one.
    if (state.parser.is_done()) {
        result.end = true;
        co_return result;
    }
    // The parser advances data and reduces size as it fills the chunk, so both are set anew before
    // each read.
    auto& body = state.parser.get().body();
    body.data = state.chunk.data();
    body.size = state.chunk.size();
    error_code ec = co_await state.stream.read_some(state.buffer, state.parser);
    if (ec == http::error::need_buffer) ec = {};  // our chunk is full; the rest comes next time
    if (is_end_of_stream(ec)) {
        result.end = true;
    } else if (ec) {
        result.ec = ec;
    } else {
        // After the read, size is the space left over: with 16384 bytes offered and 16000 left,
        // 384 were received.
        std::size_t received = state.chunk.size() - state.parser.get().body().size;
        result.events = state.events.feed(std::string_view(state.chunk.data(), received));
    }
    co_return result;
}

awaitable<void> read_stream(std::shared_ptr<StreamState> state) {
    std::optional<std::string> failure;
    try {
        while (!state->closed) {
            // Silence is watched by watch_silence(); any byte, a comment too, counts as heard.
            state->stream.expires_at(clock::time_point::max());
            ReadResult read = co_await read_events(*state);
            state->last_heard = clock::now();
            if (state->closed) break;
            if (state->silence_failure) {
                failure = state->silence_failure;
                break;
            }
            if (read.ec) {
                failure = fmt::format("SSE stream failed: {}", describe_network_error(read.ec));
                break;
            }
            if (read.end) break;
            for (SseEvent& event : read.events) co_await state->deliver(event);
        }
    } catch (const std::exception& error) {  // the size limit, or our own cancellation
        failure = error.what();
    }
    state->reader_finished(std::move(failure));
}

// Gives the stream up after `idle` of silence while nothing is pending; a server that works on
// a request may be silent for as long as the request takes (TCP keep-alive notices a vanished peer).
awaitable<void> watch_silence(std::shared_ptr<StreamState> state) {
    // The recheck interval is a tenth of this, but at least 10 ms: an idle limit of 60 s rechecks
    // every 6 s, one of 50 ms every 10 ms and not every 5.
    const auto idle = state->limits.idle;
    // While requests are pending, how often to look again.
    const auto recheck = std::max<clock::duration>(idle / 10, std::chrono::milliseconds(10));
    auto wake = state->last_heard + idle;
    while (state->reader_running && !state->closed) {
        state->silence_timer.expires_at(wake);
        co_await state->silence_timer.async_wait(use_nothrow_awaitable);
        if (!state->reader_running || state->closed) break;
        const auto now = clock::now();
        // The timer is not moved for each byte received; the deadline is recomputed when it fires.
        // With a limit of 60 s and the last byte at second 45, the wake-up at second 60 sleeps on
        // until second 105.
        if (now < state->last_heard + idle) {
            wake = state->last_heard + idle;
        } else if (state->pending && state->pending()) {
            // last_heard is left alone, so if the requests finish without another byte arriving,
            // the next look gives the stream up without granting a new idle period.
            wake = now + recheck;
        } else {
            state->silence_failure = fmt::format("SSE stream idle for more than {} seconds", seconds_text(idle));
            state->stream.close();
            break;
        }
    }
}

// The reader and the watcher as one: should either fail, the other stops and the stream ends with
// that failure.
void start_parts(const std::shared_ptr<StreamState>& state) {
    state->parts.on_failure([weak = std::weak_ptr<StreamState>(state)](std::exception_ptr failure) {
        const auto state = weak.lock();
        if (!state) return;
        std::string reason = "SSE stream failed: " + failure_text(failure);
        state->reader_finished(std::move(reason));
    });
    state->parts.spawn(read_stream(state));
    state->parts.spawn(watch_silence(state));
}

// Accepts only status 200 with the event-stream media type; other 2xx answers are refused too.
// Runs on the header alone, before any of the body is parsed as events.
void check_stream_response(const http::response<http::buffer_body>& response, const HttpUrl& url) {
    if (response.result() != http::status::ok) {
        bool redirect = response.result_int() / 100 == 3;
        throw TransportError(fmt::format("SSE stream request to {} answered HTTP {} {}{}", url.str(),
                                         response.result_int(), excerpt(response.reason()),
                                         redirect ? " (redirects are not followed)" : ""));
    }
    std::string_view content_type = response[http::field::content_type];
    if (media_type(content_type) != "text/event-stream")
        throw TransportError(fmt::format("SSE stream request to {} answered with content type '{}', not text/event-stream",
                                         url.str(), excerpt(content_type)));
}

// Our messages must go back to the server we connected to, wherever the event points.
HttpUrl check_endpoint(const HttpUrl& stream_url, std::string_view data) {
    auto endpoint = resolve_http_url(stream_url, data);
    if (!endpoint)
        throw TransportError(
            fmt::format("SSE endpoint '{}' is not a valid http or https URL", excerpt(redact_url(data))));
    if (!same_origin(*endpoint, stream_url))
        throw TransportError(fmt::format("SSE endpoint origin mismatch: endpoint {} is not on the stream's origin {}",
                                         endpoint->origin(), stream_url.origin()));
    return *endpoint;
}

awaitable<void> post_message(std::shared_ptr<StreamState> state, std::string message) {
    const HttpUrl endpoint = state->endpoint;
    const auto deadline = clock::now() + state->limits.post;

    auto failure = [&](std::string reason) {
        if (state->closed) return TransportError("SSE transport is closed");
        return TransportError(fmt::format("SSE POST to {} failed: {}", endpoint.str(), reason));
    };
    auto network_failure = [&](const error_code& ec, std::string_view waiting_for) {
        if (ec == beast::error::timeout)
            return failure(fmt::format("no {} within {} seconds", waiting_for, seconds_text(state->limits.post)));
        return failure(describe_network_error(ec));
    };

    http::request<http::string_body> request{http::verb::post, endpoint.target, 11};
    request.set(http::field::host, endpoint.authority());
    request.set(http::field::user_agent, user_agent);
    for (const auto& [name, value] : state->headers) request.set(name, value);
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(message);
    request.prepare_payload();

    HttpPool::Lease lease;
    try {
        lease = co_await state->posts->acquire(deadline, request.body().size());
    } catch (const PoolOverflow& error) {
        // The server provokes more messages than it takes: the connection is not usable.
        state->fail(fmt::format("SSE POSTs to {} are not being accepted: {}", endpoint.str(), error.what()));
        throw failure(error.what());
    } catch (const TransportError& error) {
        throw failure(error.what());
    }

    std::optional<http::response_parser<http::string_body>> parsed;
    beast::flat_buffer buffer;
    for (int attempt = 0;; ++attempt) {
        parsed.emplace();
        parsed->body_limit(error_body_limit);
        buffer.clear();
        auto& connection = lease.connection();
        connection.expires_at(deadline);
        error_code ec = co_await connection.write(request);
        if (!ec) ec = co_await connection.read_header(buffer, *parsed);
        if (!ec) break;
        co_await throw_if_cancelled();
        if (attempt == 0 && lease.reused() && !state->closed &&
            (is_end_of_stream(ec) || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)) {
            // The server closed the idle connection meanwhile: the message never reached it.
            try {
                co_await state->posts->reconnect(lease, deadline);
            } catch (const TransportError& error) {
                throw failure(error.what());
            }
            continue;
        }
        throw network_failure(ec, "answer");
    }
    auto& response = *parsed;
    unsigned status = response.get().result_int();
    if (status / 100 == 2) {  // 202 Accepted, with or without a body, is the usual answer
        // The rest of the answer, so that the connection can carry the next message; an answer
        // that does not finish in time costs only its connection.
        bool keep = response.is_done();
        if (!keep) keep = !co_await lease.connection().read(buffer, response);
        state->posts->release(std::move(lease), keep && response.keep_alive());
        co_return;
    }
    if (!response.is_done()) {
        error_code ignored = co_await lease.connection().read(buffer, response);  // only to explain the status
        (void)ignored;
        co_await throw_if_cancelled();
    }
    std::string detail = excerpt(response.get().body());
    throw failure(fmt::format("HTTP {} {}{}", status, excerpt(response.get().reason()),
                              detail.empty() ? "" : ": " + detail));
}

class SseTransport final : public Transport {
   public:
    explicit SseTransport(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    // Cannot wait for the reader as close() does; the background coroutines hold the state
    // themselves and finish on their own.
    ~SseTransport() override { state_->shut_down(); }

    awaitable<std::optional<IncomingMessage>> receive() override {
        auto state = state_;  // kept alive while waiting
        co_return co_await next_message(state->inbox, state->closed);
    }

    awaitable<void> send(OutgoingMessage message) override {
        auto state = state_;
        if (state->closed) throw TransportError("SSE transport is closed");
        // A reconnected stream would need a new handshake: after the end nothing is sent.
        if (state->ended) throw TransportError(fmt::format("SSE stream {} has ended", state->url.str()));
        co_await post_message(state, std::move(message.text));
    }

    // Asked only when the idle limit has run out. Without a probe nothing counts as pending, and
    // silence alone ends the stream.
    void set_pending_probe(std::function<bool()> probe) override { state_->pending = std::move(probe); }

    awaitable<void> close() override {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::this_coro::reset_cancellation_state();
        auto state = state_;
        state->shut_down();
        // The reader ends promptly once its socket is closed; nobody may interrupt this wait.
        co_await asio::co_spawn(state->executor, state->parts.settle(),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    }

   private:
    std::shared_ptr<StreamState> state_;
};

}  // namespace

awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url_text,
                                                         SseLimits limits) {
    return open_sse_transport(std::move(executor), std::move(url_text), {}, limits);
}

awaitable<std::shared_ptr<Transport>> open_sse_transport(asio::any_io_executor executor, std::string url_text,
                                                         std::vector<std::pair<std::string, std::string>> headers,
                                                         SseLimits limits) {
    auto url = parse_http_url(url_text);
    if (!url)
        throw TransportError(
            fmt::format("Invalid SSE URL '{}': an http or https URL is needed", excerpt(redact_url(url_text))));
    auto state = std::make_shared<StreamState>(executor, *url, limits, std::move(headers));
    const auto deadline = clock::now() + limits.connect;
    const std::string within = seconds_text(limits.connect);

    co_await state->stream.connect(deadline);
    state->stream.expires_at(deadline);
    http::request<http::string_body> request{http::verb::get, url->target, 11};
    request.set(http::field::host, url->authority());
    request.set(http::field::user_agent, user_agent);
    for (const auto& [name, value] : state->headers) request.set(name, value);
    request.set(http::field::accept, "text/event-stream");
    request.set(http::field::cache_control, "no-cache");
    if (error_code ec = co_await state->stream.write(request)) {
        co_await throw_if_cancelled();
        throw TransportError(fmt::format("SSE stream request to {} failed: {}", url->str(), describe_network_error(ec)));
    }
    if (error_code ec = co_await state->stream.read_header(state->buffer, state->parser)) {
        co_await throw_if_cancelled();
        if (ec == beast::error::timeout)
            throw TransportError(fmt::format("SSE stream at {} sent no response within {} seconds", url->str(), within));
        throw TransportError(fmt::format("SSE stream request to {} failed: {}", url->str(), describe_network_error(ec)));
    }
    check_stream_response(state->parser.get(), *url);

    bool have_endpoint = false;
    std::size_t held = 0;  // bytes of messages delivered before the endpoint
    while (!have_endpoint) {
        // A stream that keeps sending must not stretch the limit: every read completes at once then.
        if (clock::now() >= deadline)
            throw TransportError(fmt::format("SSE endpoint event not received within {} seconds", within));
        ReadResult read;
        try {
            read = co_await read_events(*state);
        } catch (const SseLimitError& error) {
            throw TransportError(error.what());
        }
        if (read.ec) {
            co_await throw_if_cancelled();
            if (read.ec == beast::error::timeout)
                throw TransportError(fmt::format("SSE endpoint event not received within {} seconds", within));
            throw TransportError(fmt::format("SSE stream at {} failed before the endpoint event: {}", url->str(),
                                             describe_network_error(read.ec)));
        }
        if (read.end) throw TransportError(fmt::format("SSE stream at {} ended before the endpoint event", url->str()));
        for (SseEvent& event : read.events) {
            if (!have_endpoint && event.type == "endpoint") {
                state->endpoint = check_endpoint(*url, event.data);
                have_endpoint = true;
            } else {
                if (!have_endpoint && (held += event.data.size()) > limits.max_bytes_before_endpoint)
                    throw TransportError(fmt::format("SSE stream at {} sent more than {} bytes before the endpoint event",
                                                     url->str(), limits.max_bytes_before_endpoint));
                co_await state->deliver(event);
            }
        }
    }
    state->posts = std::make_unique<HttpPool>(executor, state->endpoint, limits.max_posts_in_flight);
    log::get("client")->debug("SSE stream {} open; messages are posted to {}", url->str(), state->endpoint.str());

    auto transport = std::make_shared<SseTransport>(state);
    state->stream.enable_keep_alive();
    state->reader_running = true;
    state->last_heard = clock::now();
    start_parts(state);
    co_return transport;
}

}  // namespace qel::mcp
