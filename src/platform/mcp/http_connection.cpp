/*
 * Takes one client connection from a host name to a finished TLS handshake, then writes requests
 * on it. connect() gets endpoints from resolve(), opens the TCP socket and, for an https origin,
 * sets up the name check before the handshake. Plain and TLS streams share one variant, and tcp()
 * reaches the socket layer beneath either, where deadlines, options and closing apply. The closed_
 * flag and the lookup timer let close() end a connect() that is still waiting for a name.
 */
#include "platform/mcp/http_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/cancellation.hpp"
#include "platform/mcp/transport.hpp"

namespace qel::mcp {
namespace {

using tcp = asio::ip::tcp;
using Stream = std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>>;

// Loading the system CA store is not free: one context serves every https connection.
std::shared_ptr<asio::ssl::context> client_tls_context() {
    // The lambda runs when the first https connection is made, and initialising a function-local
    // static is thread-safe. If it throws, the static stays unset and the next call tries again.
    static std::shared_ptr<asio::ssl::context> context = [] {
        auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        made->set_default_verify_paths();
        made->set_verify_mode(asio::ssl::verify_peer);
        made->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3);
        return made;
    }();
    return context;
}

Stream make_stream(const asio::any_io_executor& executor, const std::shared_ptr<asio::ssl::context>& context) {
    // The variant index matters to connect(), which takes the TLS stream with std::get<1>. A null
    // context means a plain http origin.
    if (context) return Stream{std::in_place_index<1>, executor, *context};
    return Stream{std::in_place_index<0>, executor};
}

std::string host_and_port(const HttpUrl& url) {
    // An IPv6 host is held without brackets, so they are added to set the port apart: "::1" with
    // port 8080 gives "[::1]:8080".
    return fmt::format("{}:{}", url.ipv6() ? "[" + url.host + "]" : url.host, url.port);
}

}  // namespace

std::string describe_network_error(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
}

// The later initialisers read origin_, not the parameter, which has been moved from. They run in
// the order the class declares the members, so stream_ must stay declared after tls_context_.
HttpConnection::HttpConnection(const asio::any_io_executor& executor, HttpUrl origin)
    : origin_(std::move(origin)),
      tls_context_(origin_.tls() ? client_tls_context() : nullptr),
      stream_(make_stream(executor, tls_context_)) {}

beast::tcp_stream& HttpConnection::tcp() {
    return std::visit([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); }, stream_);
}

void HttpConnection::enable_keep_alive() noexcept {
    auto& socket = tcp().socket();
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // Probes after a minute of silence, every 15 seconds, four unanswered ones end it.
    const int fd = socket.native_handle();
    // With these values a vanished peer is given up after about 60 + 4 * 15 = 120 seconds of
    // silence. A failing call is ignored, and the system's own setting then stays in force.
    const int idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The deadline sits in the TCP layer, so it also covers the TLS handshake and HTTP operations
// above it. It stays in force until replaced: the one connect() sets still applies to the first
// write.
void HttpConnection::expires_at(clock::time_point deadline) { tcp().expires_at(deadline); }
void HttpConnection::expires_after(clock::duration limit) { tcp().expires_after(limit); }
void HttpConnection::expires_never() { tcp().expires_never(); }

void HttpConnection::close() noexcept {
    // Set before the timer is cancelled, so that resolve() wakes to find a closed connection
    // rather than report a timeout. The timer needs its own cancel because closing the socket does
    // not end a name lookup.
    closed_ = true;
    if (lookup_wait_) lookup_wait_->cancel();
    tcp().close();
}

bool HttpConnection::open_and_quiet() noexcept {
    if (closed_ || !tcp().socket().is_open()) return false;
    pollfd ready{tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    // The zero timeout makes poll() return at once. Data, a peer that stopped sending, a hang-up
    // or an error gives 1 and a failing poll() gives -1, so only a silent connection passes.
    return ::poll(&ready, 1, 0) == 0;
}

// getaddrinfo cannot be interrupted: the lookup is left to finish on its own when the deadline
// passes, the caller is cancelled or the connection is closed, and its result is dropped.
awaitable<asio::ip::tcp::resolver::results_type> HttpConnection::resolve(clock::time_point deadline) {
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
        tcp::resolver resolver;
        asio::steady_timer done;
        bool finished = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    // The completion handler holds a second reference, so a lookup that finishes late still writes
    // into live memory, even when this coroutine has ended.
    auto lookup = std::make_shared<Lookup>(tcp().get_executor());
    // One timer serves as both deadline and wake-up call: it expires at the deadline, or the
    // handler cancels it early. The wait's own result is therefore not looked at; `finished` tells
    // the cases apart.
    lookup->done.expires_at(deadline);
    lookup->resolver.async_resolve(origin_.host, std::to_string(origin_.port), tcp::resolver::numeric_service,
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                       lookup->finished = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->done.cancel();
                                   });
    lookup_wait_ = &lookup->done;
    co_await lookup->done.async_wait(use_nothrow_awaitable);
    // Cleared as soon as the wait ends, because close() must not reach a timer that goes away with
    // `lookup`.
    lookup_wait_ = nullptr;
    if (!lookup->finished) {
        lookup->resolver.cancel();
        // Cancellation, close() and the deadline all end the wait without a result. The first two
        // are ruled out in turn, which leaves the timeout.
        co_await throw_if_cancelled();
        if (closed_) throw TransportError("connection closed");
        throw TransportError(fmt::format("Timed out resolving host {}", origin_.host));
    }
    if (lookup->ec) {
        co_await throw_if_cancelled();
        throw TransportError(fmt::format("Cannot resolve host {}: {}", origin_.host, lookup->ec.message()));
    }
    co_return std::move(lookup->results);
}

awaitable<void> HttpConnection::connect(clock::time_point deadline) {
    auto endpoints = co_await resolve(deadline);

    // The same time point limits lookup, TCP connect and handshake together. With 10 seconds
    // allowed and 4 spent on the lookup, 6 remain for the rest.
    tcp().expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp().async_connect(endpoints, use_nothrow_awaitable);
    if (connect_ec) {
        // Cancelling also surfaces as an error code, so it is checked first; otherwise the caller
        // would see its own cancellation as a connect failure.
        co_await throw_if_cancelled();
        throw TransportError(fmt::format("Cannot connect to {}: {}", host_and_port(origin_),
                                         connect_ec == beast::error::timeout ? "Connection timed out"
                                                                             : connect_ec.message()));
    }
    boost::system::error_code ignored;
    tcp().socket().set_option(tcp::no_delay(true), ignored);  // small messages must not wait for more
    if (!origin_.tls()) co_return;

    auto& tls = std::get<1>(stream_);
    boost::system::error_code address_ec;
    // Parsing only serves to tell an address from a name: "::1" parses, while "localhost" sets the
    // error code.
    asio::ip::make_address(origin_.host, address_ec);
    bool is_address = !address_ec;
    // SNI carries names only, never address literals.
    if (!is_address && !SSL_set_tlsext_host_name(tls.native_handle(), origin_.host.c_str()))
        throw TransportError(fmt::format("Cannot set TLS server name {}", origin_.host));
    // OpenSSL checks the name (or address) itself, so a mismatch gets its own verify result.
    X509_VERIFY_PARAM* check = SSL_get0_param(tls.native_handle());
    // The check must be in place before the handshake, which is when OpenSSL applies it. The flag
    // refuses wildcards that cover part of a label, such as "w*.test". Length 0 below means the
    // name runs to its terminating null.
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int checked = is_address ? X509_VERIFY_PARAM_set1_ip_asc(check, origin_.host.c_str())
                             : X509_VERIFY_PARAM_set1_host(check, origin_.host.c_str(), 0);
    if (checked != 1) throw TransportError(fmt::format("Cannot check TLS host name {}", origin_.host));
    tls.set_verify_mode(asio::ssl::verify_peer);
    auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow_awaitable);
    if (handshake_ec) {
        co_await throw_if_cancelled();
        std::string reason = describe_network_error(handshake_ec);
        // The verify result names the cause, such as an expired certificate or a wrong host name,
        // better than the general handshake error does. X509_V_OK means that the failure lies
        // elsewhere, so the first reason stands.
        long verify = SSL_get_verify_result(tls.native_handle());
        if (verify != X509_V_OK) reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
        throw TransportError(fmt::format("TLS handshake with {} failed: {}", host_and_port(origin_), reason));
    }
}

awaitable<boost::system::error_code> HttpConnection::write(http::request<http::string_body>& request) {
    // The request is passed on by reference and has to stay alive and unchanged until the write
    // completes.
    auto [ec, bytes] = co_await std::visit(
        [&](auto& stream) { return http::async_write(stream, request, use_nothrow_awaitable); }, stream_);
    co_return ec;
}

}  // namespace qel::mcp
