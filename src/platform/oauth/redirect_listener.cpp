#include "platform/oauth/redirect_listener.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/http/peer_credentials.hpp"
#include "platform/log/logging.hpp"

extern char** environ;

namespace qel::oauth {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view redirect_path = "/callback";

const char* page(bool done) {
    return done ? "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Authorization complete</title></head>"
                  "<body><p>The MCP server is authorized. You may close this window.</p></body></html>"
                : "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not accepted</title></head>"
                  "<body><p>This page does not belong to an authorization in progress.</p></body></html>";
}

}  // namespace

struct RedirectListener::State {
    explicit State(const asio::any_io_executor& executor) : acceptor(executor) {}
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

RedirectListener::RedirectListener(const asio::any_io_executor& executor, std::uint16_t port)
    : state_(std::make_shared<State>(executor)) {
    boost::system::error_code ec;
    tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(8, ec);
    if (ec)
        throw std::runtime_error(
            fmt::format("Cannot listen on 127.0.0.1:{} for the authorization redirect: {}", port, ec.message()));
    ::fcntl(state_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    state_->port = state_->acceptor.local_endpoint().port();
}

RedirectListener::~RedirectListener() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

std::string RedirectListener::redirect_uri() const {
    return fmt::format("http://127.0.0.1:{}{}", state_->port, redirect_path);
}

awaitable<FormFields> RedirectListener::wait(std::string expected_state) {
    auto state = state_;
    auto log = log::get("client");
    for (;;) {
        tcp::socket socket = co_await state->acceptor.async_accept(use_awaitable);
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        const auto remote = socket.remote_endpoint(ec);
        // Any local user may connect to a loopback port; only our own user's browser may answer.
        auto owner = ec ? std::nullopt : qel::http::tcp_peer_uid(local, remote);
        boost::beast::tcp_stream stream{std::move(socket)};
        if (!owner || *owner != ::getuid()) {
            log->warn("Refused a connection from another user to the authorization redirect listener");
            continue;
        }
        stream.expires_after(std::chrono::seconds(10));
        boost::beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        auto [read_error, bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow_awaitable);
        if (read_error) continue;
        const auto& request = parser.get();
        std::string_view target = request.target();
        std::string_view path = target.substr(0, target.find('?'));
        std::optional<FormFields> query;
        if (path == redirect_path && target.size() > path.size()) query = parse_form(target.substr(path.size() + 1));
        auto given = query ? form_value(*query, "state") : std::nullopt;
        const bool accepted = request.method() == http::verb::get && given && equal_secrets(*given, expected_state);
        http::response<http::string_body> response{accepted ? http::status::ok
                                                            : (path == redirect_path ? http::status::bad_request
                                                                                     : http::status::not_found),
                                                   11};
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.set(http::field::connection, "close");
        response.body() = page(accepted);
        response.prepare_payload();
        co_await http::async_write(stream, response, use_nothrow_awaitable);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (accepted) co_return std::move(*query);
        log->warn("Refused a request to the authorization redirect listener: {}",
                  path == redirect_path ? "its state does not match" : "not the redirect path");
    }
}

void open_in_browser(const std::string& url) {
    std::string program = "xdg-open";
    if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
        std::string_view list = browser;
        program = std::string(list.substr(0, list.find(':')));
    }
    if (program.empty()) throw std::runtime_error("The BROWSER variable names no program");
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot start the browser: no pipe");
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error("Cannot start the browser: fork failed");
    }
    if (child == 0) {
        // A grandchild that init adopts: the browser may run for long, and nobody here waits for it.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        ::execvp(argv[0], argv.data());
        int error = errno;
        (void)!::write(pipe_fds[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(pipe_fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    if (n == static_cast<ssize_t>(sizeof error))
        throw std::runtime_error(fmt::format("Cannot start the browser \"{}\": {}", program, std::strerror(error)));
}

}  // namespace qel::oauth
