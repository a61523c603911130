// A small HTTP/1.1 server on the program's one event loop.
//
// One coroutine per connection, a fresh parser per request, keep-alive with an idle limit. Over the
// concurrency limits the server answers 503 by itself. A peer of another user is closed as soon as
// it is accepted, without an answer and without counting as a connection. Foreign Host/Origin
// headers, a browser's POST that is not application/json, and oversize bodies are refused before
// any handler runs. Refusals are logged as warnings, rate-limited per kind (and per user).
//
// Stopping has two strengths:
//  - request_stop(): stop accepting, close idle connections at once and busy ones after their
//    response; wait_stopped() completes when no connection is left;
//  - terminate(): the same, and every connection (with the handler it runs) gets terminal
//    cancellation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <spdlog/logger.h>

#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"
#include "platform/log/warning_limiter.hpp"

namespace qel::http {

struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 0;  // 0: the system picks one; port() tells which
    int backlog = 32;
    // A request that arrives while this many connections are open (its own included), or while
    // request_limit requests are in progress, is answered 503.
    std::size_t connection_limit = 32;
    std::size_t request_limit = 32;
    // How long a connection may wait for (the rest of) its next request.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(300);
    // How long a request's header may take: from the connection, or from the first byte of a
    // later request on a kept-alive connection (which may idle for keep_alive before that byte).
    std::chrono::steady_clock::duration header_limit = std::chrono::seconds(10);
    // How long accepting pauses after it failed (out of descriptors, typically).
    std::chrono::steady_clock::duration accept_retry = std::chrono::milliseconds(100);
    std::uint64_t body_limit = 8 * 1024 * 1024;
    // Refuse (403) peers whose socket belongs to a user other than ours or root.
    bool same_user_only = true;
    // Refuse (403) requests whose Host or Origin is not a loopback name, and POST requests that
    // carry an Origin (a browser's) without Content-Type application/json.
    bool loopback_names_only = true;
    // Refusals and the server's own faults (required).
    std::shared_ptr<spdlog::logger> log;
    // One info line per answered request (optional).
    std::shared_ptr<spdlog::logger> access_log;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
   public:
    // Create with std::make_shared; the router must outlive the connections.
    HttpServer(asio::any_io_executor executor, const Router& router, ServerOptions options);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens. Throws std::runtime_error naming the address and the system's reason.
    void listen();
    // The bound port (after listen()).
    unsigned short port() const { return port_; }

    // Accepts and serves until a stop is requested, then waits until every connection has ended.
    // Terminal cancellation of serve() terminates the server and waits for the connections.
    awaitable<void> serve();

    void request_stop();
    void terminate();
    // Completes once a stop was requested, accepting has ended and no connection is left.
    // Honours cancellation.
    awaitable<void> wait_stopped();
    // request_stop() followed by wait_stopped().
    awaitable<void> shutdown();

    bool stop_requested() const { return stop_requested_; }
    bool stopped() const { return stop_requested_ && !accepting_ && connections_.empty(); }
    std::size_t open_connections() const { return connections_.size(); }
    std::size_t requests_in_progress() const { return requests_in_progress_; }

   private:
    struct Connection;
    // Whether the peer may be served; a peer of another user is closed here (and logged, rate-limited).
    bool admit_peer(asio::ip::tcp::socket& socket);
    // A warning that a peer can cause at will, rate-limited by `source`.
    template <class... Args>
    void limited_warning(const std::string& source, std::string_view summary, fmt::format_string<Args...> format,
                         Args&&... args) {
        if (warnings_.admit(source, summary, *options_.log)) options_.log->warn(format, std::forward<Args>(args)...);
    }
    void start_session(asio::ip::tcp::socket socket);
    awaitable<void> accept_loop();
    awaitable<void> session(asio::ip::tcp::socket socket, std::shared_ptr<Connection> connection);
    std::optional<Response> refusal(const Request& header, Connection& connection);
    awaitable<Response> respond(const Request& request);
    awaitable<void> close_with(boost::beast::tcp_stream& stream, Response response);
    void notify();

    asio::any_io_executor executor_;
    const Router& router_;
    ServerOptions options_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    bool stop_requested_ = false;
    bool accepting_ = false;
    std::size_t requests_in_progress_ = 0;
    std::list<std::shared_ptr<Connection>> connections_;
    // Set once stopped() has become true (it then stays true).
    AsyncEvent stopped_event_;
    log::WarningLimiter warnings_;
};

}  // namespace qel::http
