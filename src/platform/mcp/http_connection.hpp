// One client connection to an http or https origin, for the event stream or for one POST.
//
// Every operation runs against the deadline last set with expires_at/expires_after; when it
// passes, the socket is closed and the operation fails with beast::error::timeout. Operations
// report failures as error codes (the caller knows what they mean for it); they honour
// per-operation cancellation. close() may be called at any time, also while an operation is
// pending (which then fails with operation_aborted).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/async/asio.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {

namespace beast = boost::beast;
namespace http = boost::beast::http;

class HttpConnection {
   public:
    using clock = std::chrono::steady_clock;

    HttpConnection(const asio::any_io_executor& executor, HttpUrl origin);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Resolves the host, connects and, for https, completes a TLS handshake that verifies the
    // certificate against the system's CA store and the host name (sending SNI), all before
    // `deadline`. Throws TransportError with a readable reason; system_error(operation_aborted)
    // when cancelled.
    awaitable<void> connect(clock::time_point deadline);

    void expires_at(clock::time_point deadline);
    void expires_after(clock::duration limit);
    void expires_never();

    awaitable<boost::system::error_code> write(http::request<http::string_body>& request);

    template <class Body>
    awaitable<boost::system::error_code> read_header(beast::flat_buffer& buffer, http::response_parser<Body>& parser) {
        auto [ec, bytes] = co_await std::visit(
            [&](auto& stream) { return http::async_read_header(stream, buffer, parser, use_nothrow_awaitable); },
            stream_);
        co_return ec;
    }

    template <class Body>
    awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, http::response_parser<Body>& parser) {
        auto [ec, bytes] = co_await std::visit(
            [&](auto& stream) { return http::async_read(stream, buffer, parser, use_nothrow_awaitable); }, stream_);
        co_return ec;
    }

    template <class Body>
    awaitable<boost::system::error_code> read_some(beast::flat_buffer& buffer, http::response_parser<Body>& parser) {
        auto [ec, bytes] = co_await std::visit(
            [&](auto& stream) { return http::async_read_some(stream, buffer, parser, use_nothrow_awaitable); },
            stream_);
        co_return ec;
    }

    // Has the system probe a connection that stays silent (TCP keep-alive), so that a peer
    // that vanished is noticed without a limit on silence. Never throws.
    void enable_keep_alive() noexcept;

    // Closes the socket (no TLS close_notify: we only ever abandon a connection). Never throws.
    void close() noexcept;

    // For an idle keep-alive connection: still open, and nothing arrived since the last answer
    // (anything readable now is the server closing it, or junk).
    bool open_and_quiet() noexcept;

    const HttpUrl& origin() const { return origin_; }

   private:
    beast::tcp_stream& tcp();
    awaitable<asio::ip::tcp::resolver::results_type> resolve(clock::time_point deadline);

    HttpUrl origin_;
    std::shared_ptr<asio::ssl::context> tls_context_;  // outlives the stream that uses it
    std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream_;
    asio::steady_timer* lookup_wait_ = nullptr;  // while a name lookup is awaited
    bool closed_ = false;
};

// Readable text for a failed connection-level operation ("Connection refused", ...).
std::string describe_network_error(const boost::system::error_code& ec);

}  // namespace qel::mcp
