#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/stoppable.hpp"
#include "platform/http/loopback_policy.hpp"
#include "platform/http/peer_credentials.hpp"

namespace qel::http {

namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How long a refused connection is drained after its answer, so that unread request bytes do not
// turn our close into a reset that destroys the answer on its way.
constexpr auto linger_limit = 2s;
// What one read of an idle kept-alive connection takes in (the parser reads the rest).
constexpr std::size_t idle_read_size = 4096;

template <class F>
struct ScopeExit {
    F action;
    ~ScopeExit() { action(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Our uid, asked once: the service never changes it, and every request's peer check compares with it.
uid_t own_uid() {
    static const uid_t uid = ::getuid();
    return uid;
}

Response too_large() { return detail_response(Status::payload_too_large, "Request body too large"); }


// Parses what the buffer already holds. A request that came in whole then needs no read: a read
// that finds its bytes buffered still completes only in a later turn of the loop. Fails as the
// reads would; what is missing is left to them.
boost::system::error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer) {
    if (buffer.size() == 0 || parser.is_done()) return {};
    boost::system::error_code error;
    buffer.consume(parser.put(buffer.data(), error));
    return error == bhttp::error::need_more ? boost::system::error_code() : error;
}

// Watches a connection while its request is worked on, and emits `stop` once the client has
// closed or reset it: the work (a long tool call, say) is then cancelled. A client that sends its
// next request early (pipelining) is still there: then the watch ends without a word.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
   public:
    explicit ClientWatch(tcp::socket& socket) : socket_(&socket) {}

    asio::cancellation_signal stop;
    bool gone() const { return gone_; }

    void start() {
        socket_->async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](boost::system::error_code error) { self->readable(error); });
    }
    // The work is over. A completion still queued then finds no socket: the connection may be
    // gone by the time it runs.
    void end() {
        if (!socket_) return;
        boost::system::error_code ignored;
        socket_->cancel(ignored);
        socket_ = nullptr;
    }

   private:
    void readable(boost::system::error_code error) {
        if (error || !socket_) return;
        char probe = 0;
        const ssize_t n = ::recv(socket_->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            start();
            return;
        }
        gone_ = true;
        stop.emit(asio::cancellation_type::terminal);
    }

    tcp::socket* socket_;
    bool gone_ = false;
};

// Writes an answer straight into the socket when it takes it all, as it mostly does (answers are
// small and the socket's buffer is empty): no turn of the loop and no timer. What it does not take
// is written as before, within `limit`. The socket is non-blocking.
awaitable<boost::system::error_code> write_answer(beast::tcp_stream& stream, Response& response,
                                                  std::chrono::steady_clock::duration limit) {
    bhttp::response_serializer<bhttp::string_body> serializer{response};
    boost::system::error_code error;
    while (!serializer.is_done()) {
        std::size_t sent = 0;
        serializer.next(error, [&](boost::system::error_code& ec, const auto& buffers) {
            sent = stream.socket().write_some(buffers, ec);
        });
        if (error == asio::error::would_block) {
            error = {};
            break;
        }
        if (error) co_return error;
        serializer.consume(sent);
    }
    if (serializer.is_done()) co_return error;
    stream.expires_after(limit);
    auto [write_error, written] = co_await bhttp::async_write(stream, serializer, use_nothrow_awaitable);
    co_return write_error;
}

}  // namespace

struct HttpServer::Connection {
    tcp::endpoint peer;
    std::string peer_text;  // "address:port", for the log lines
    beast::tcp_stream* stream = nullptr;  // while the session runs
    bool busy = false;                    // from a request's header until its response is written
    asio::cancellation_signal cancel;
};

HttpServer::HttpServer(asio::any_io_executor executor, const Router& router, ServerOptions options)
    : executor_(executor),
      router_(router),
      options_(std::move(options)),
      acceptor_(executor),
      stopped_event_(executor) {}

void HttpServer::listen() {
    boost::system::error_code error;
    const tcp::endpoint endpoint{asio::ip::make_address(options_.address, error), options_.port};
    if (!error) acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(options_.backlog, error);
    if (error) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        throw std::runtime_error(
            fmt::format("cannot listen on {}:{}: {}", options_.address, options_.port, error.message()));
    }
    port_ = acceptor_.local_endpoint().port();
}

awaitable<void> HttpServer::serve() {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        if (!stop_requested_ && acceptor_.is_open()) {
            accepting_ = true;
            ScopeExit done{[this] {
                accepting_ = false;
                notify();
            }};
            co_await accept_loop();
        }
        co_await wait_stopped();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancelled from outside: nobody will ask for a graceful stop any more, but the connections
        // still refer to us and must end first.
        terminate();
        co_await asio::this_coro::reset_cancellation_state();
        co_await wait_stopped();
        std::rethrow_exception(failure);
    }
}

awaitable<void> HttpServer::accept_loop() {
    while (!stop_requested_) {
        auto [error, socket] = co_await acceptor_.async_accept(use_nothrow_awaitable);
        if (stop_requested_) break;
        co_await throw_if_cancelled();
        if (error) {
            if (warnings_.admit("accept", "accepting a connection failed", *options_.log))
                options_.log->error("Accepting a connection failed: {}", error.message());
            // Typically out of file descriptors: pause instead of spinning until one is free.
            asio::steady_timer pause{executor_, options_.accept_retry};
            co_await pause.async_wait(use_nothrow_awaitable);
            continue;
        }
        if (!admit_peer(socket)) continue;
        start_session(std::move(socket));
    }
}

bool HttpServer::admit_peer(tcp::socket& socket) {
    if (!options_.same_user_only) return true;
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return false;  // already gone
    const auto local = socket.local_endpoint(error);
    const std::optional<uid_t> owner = error ? std::nullopt : tcp_peer_uid(local, peer);
    if (owner && (*owner == own_uid() || *owner == 0)) return true;
    // Known at accept: the kernel has both sockets. Another user's connection costs us nothing
    // more than this, so that it can neither hold a connection slot nor keep us waiting for its
    // request, and the log says so once in a while rather than once per connection.
    const std::string who = owner ? fmt::format("uid {}", *owner) : std::string("an unknown user");
    limited_warning("peer " + who, "refused connections of " + who, "Refused connection from {}: its socket belongs to {}",
                    endpoint_text(peer), who);
    socket.close(error);
    return false;
}

void HttpServer::start_session(tcp::socket socket) {
    auto connection = std::make_shared<Connection>();
    boost::system::error_code error;
    connection->peer = socket.remote_endpoint(error);
    connection->peer_text = endpoint_text(connection->peer);
    auto position = connections_.insert(connections_.end(), connection);
    asio::co_spawn(executor_, session(std::move(socket), connection),
                   asio::bind_cancellation_slot(
                       connection->cancel.slot(),
                       [self = shared_from_this(), connection, position](std::exception_ptr failure) {
                           self->connections_.erase(position);
                           if (failure) {
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const boost::system::system_error& e) {
                                   if (e.code() != asio::error::operation_aborted)
                                       self->options_.log->error("Connection failed: {}", e.what());
                               } catch (const std::exception& e) {
                                   self->options_.log->error("Connection failed: {}", e.what());
                               } catch (...) {
                               }
                           }
                           self->notify();
                       }));
}

void HttpServer::request_stop() {
    if (!stop_requested_) {
        stop_requested_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    for (auto& connection : connections_)
        if (!connection->busy && connection->stream) connection->stream->cancel();
    notify();
}

void HttpServer::terminate() {
    request_stop();
    auto snapshot = connections_;  // a connection may end while we cancel it
    for (auto& connection : snapshot) {
        connection->cancel.emit(asio::cancellation_type::terminal);
        if (connection->stream) connection->stream->cancel();
    }
}

awaitable<void> HttpServer::wait_stopped() { return stopped_event_.wait(); }

awaitable<void> HttpServer::shutdown() {
    request_stop();
    co_await wait_stopped();
}

void HttpServer::notify() {
    if (stopped()) stopped_event_.set();
}

std::optional<Response> HttpServer::refusal(const Request& header, Connection& connection) {
    const std::string& peer = connection.peer_text;
    if (options_.loopback_names_only) {
        if (auto host = header.find(bhttp::field::host); host != header.end() && !is_loopback_host(host->value())) {
            limited_warning("host", "requests with a Host that is not a loopback name",
                            "Refused request from {}: Host {} is not a loopback name", peer, std::string(host->value()));
            return detail_response(Status::forbidden, "Forbidden");
        }
        if (auto origin = header.find(bhttp::field::origin); origin != header.end()) {
            if (!is_loopback_origin(origin->value())) {
                limited_warning("origin", "requests with an Origin that is not a loopback origin",
                                "Refused request from {}: Origin {} is not a loopback origin", peer,
                                std::string(origin->value()));
                return detail_response(Status::forbidden, "Forbidden");
            }
            // A page on another loopback port may post a Blob or text/plain without asking first;
            // application/json makes its browser ask (a preflight that is never granted).
            if (header.method() == bhttp::verb::post && !is_application_json(header[bhttp::field::content_type])) {
                limited_warning("origin post", "browser POST requests that are not application/json",
                                "Refused request from {}: a POST with Origin {} must have Content-Type application/json",
                                peer, std::string(origin->value()));
                return detail_response(Status::forbidden, "Forbidden");
            }
        }
    }
    // Our own connection is already counted; the requests in progress do not count this one yet.
    if (connections_.size() >= options_.connection_limit || requests_in_progress_ >= options_.request_limit) {
        limited_warning("busy", "requests answered 503", "Exceeded concurrency limit: answering 503 to {}", peer);
        return text_response(Status::service_unavailable, "Service Unavailable");
    }
    return std::nullopt;
}

awaitable<Response> HttpServer::respond(const Request& request) {
    std::exception_ptr failure;
    try {
        co_return co_await router_.dispatch(request);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled (the client went away, the service is interrupted): nobody gets an answer.
    co_await pass_on_cancellation(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        options_.log->error("Request handler failed: {}", error.what());
    } catch (...) {
        options_.log->error("Request handler failed with an unknown error");
    }
    co_return text_response(Status::internal_server_error, "Internal Server Error");
}

awaitable<void> HttpServer::close_with(beast::tcp_stream& stream, Response response) {
    response.keep_alive(false);
    stream.expires_after(linger_limit);
    auto [write_error, written] = co_await bhttp::async_write(stream, response, use_nothrow_awaitable);
    if (write_error) co_return;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_limit);
    for (;;) {
        char sink[4096];
        auto [read_error, count] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow_awaitable);
        if (read_error) break;
    }
}

awaitable<void> HttpServer::session(tcp::socket socket, std::shared_ptr<Connection> connection) {
    beast::tcp_stream stream(std::move(socket));
    boost::system::error_code blocking_error;
    stream.socket().non_blocking(true, blocking_error);  // for write_answer
    connection->stream = &stream;
    ScopeExit detach{[&] {
        connection->stream = nullptr;
        connection->busy = false;
    }};
    beast::flat_buffer buffer;
    bool first_request = true;
    while (!stop_requested_) {
        connection->busy = false;
        bhttp::request_parser<bhttp::string_body> parser;
        // The declared length is checked by us after the header, so that the header stays readable.
        parser.body_limit(boost::none);
        if (!first_request && buffer.size() == 0) {
            // Kept alive: idle until the next request begins.
            stream.expires_after(options_.keep_alive);
            auto [idle_error, idle_bytes] =
                co_await stream.async_read_some(buffer.prepare(idle_read_size), use_nothrow_awaitable);
            buffer.commit(idle_bytes);
            if (idle_error && idle_bytes == 0) break;
        }
        first_request = false;
        parser.eager(false);
        boost::system::error_code header_error = parse_buffered(parser, buffer);
        if (!header_error && !parser.is_header_done()) {
            // A header that trickles in must not hold a connection slot for the whole keep-alive time.
            stream.expires_after(options_.header_limit);
            auto [read_error, header_bytes] =
                co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow_awaitable);
            header_error = read_error;
        }
        if (header_error) {
            std::optional<Response> answer;
            if (header_error == bhttp::error::header_limit) {
                answer = text_response(Status::request_header_fields_too_large, "Request Header Fields Too Large");
            } else if (header_error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                       header_error != bhttp::error::end_of_stream && header_error != bhttp::error::partial_message) {
                answer = text_response(Status::bad_request, "Bad Request");
            }
            if (answer) co_await close_with(stream, std::move(*answer));
            break;
        }

        connection->busy = true;
        const auto& header = parser.get();
        if (auto refused = refusal(header, *connection)) {
            co_await close_with(stream, std::move(*refused));
            break;
        }
        ++requests_in_progress_;
        ScopeExit finished{[this] { --requests_in_progress_; }};

        const std::string& peer = connection->peer_text;
        if (auto length = parser.content_length(); length && *length > options_.body_limit) {
            limited_warning("too large", "requests with a body above the limit",
                            "Refused request from {}: body of {} bytes exceeds the limit of {} bytes", peer, *length,
                            options_.body_limit);
            auto answer = too_large();
            co_await close_with(stream, std::move(answer));
            break;
        }
        parser.body_limit(options_.body_limit);
        if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> proceed{Status::continue_, header.version()};
            auto [continue_error, continue_bytes] = co_await bhttp::async_write(stream, proceed, use_nothrow_awaitable);
            if (continue_error) break;
        }
        // A request without a body (every GET) is complete with its header: no read, no re-armed timer.
        parser.eager(true);
        boost::system::error_code body_error = parse_buffered(parser, buffer);
        if (!body_error && !parser.is_done()) {
            stream.expires_after(options_.keep_alive);
            auto [read_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow_awaitable);
            body_error = read_error;
        }
        if (body_error == bhttp::error::body_limit) {
            limited_warning("too large", "requests with a body above the limit",
                            "Refused request from {}: body exceeds the limit of {} bytes", peer, options_.body_limit);
            auto answer = too_large();
            co_await close_with(stream, std::move(answer));
            break;
        }
        if (body_error) break;

        Request request = parser.release();
        const auto watch = std::make_shared<ClientWatch>(stream.socket());
        watch->start();
        Response answer;
        std::exception_ptr respond_failure;
        try {
            answer = co_await await_stoppable(respond(request), watch->stop);
        } catch (...) {
            respond_failure = std::current_exception();
        }
        watch->end();
        if (watch->gone()) {
            options_.log->debug("{} went away before its answer to {} {}", peer, request.method_string(),
                                request.target());
            break;
        }
        if (respond_failure) std::rethrow_exception(respond_failure);
        Response response = std::move(answer);
        const bool keep_alive = request.keep_alive() && !stop_requested_;
        response.version(request.version());
        response.keep_alive(keep_alive);
        response.prepare_payload();
        const auto write_error = co_await write_answer(stream, response, options_.keep_alive);
        if (options_.access_log)
            options_.access_log->info("{} - \"{} {} HTTP/{}.{}\" {}", peer, request.method_string(), request.target(),
                                      request.version() / 10, request.version() % 10, response.result_int());
        if (response.body().size() >= offload_from_bytes || request.body().size() >= offload_from_bytes) {
            // After a large answer the heap holds its pages until told to give them back.
            { [[maybe_unused]] const auto released = std::make_pair(std::move(request), std::move(response)); }
            release_free_memory();
        }
        if (write_error || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace qel::http
