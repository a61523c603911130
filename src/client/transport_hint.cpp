#include "client/transport_hint.hpp"

#include <fmt/format.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/url_parser.hpp"
#include "util/error_utils.hpp"

namespace qel {
namespace {

const char* transport_name(mcp::RemoteKind kind) {
    return kind == mcp::RemoteKind::sse ? "HTTP with Server-Sent Events" : "Streamable HTTP";
}

const char* type_value(mcp::RemoteKind kind) { return kind == mcp::RemoteKind::sse ? "sse" : "http"; }

}  // namespace

awaitable<std::optional<std::string>> other_transport_hint(asio::any_io_executor executor, mcp::RemoteOptions options,
                                                           std::chrono::steady_clock::duration limit) {
    const mcp::RemoteKind named = options.kind;
    if (named == mcp::RemoteKind::automatic) co_return std::nullopt;
    const std::string url = options.url;
    options.kind = mcp::RemoteKind::automatic;
    // An earlier choice for the URL would be taken without asking the server.
    mcp::forget_remote_kind(url);
    mcp::RemoteKind answered = mcp::RemoteKind::automatic;
    std::shared_ptr<mcp::Transport> transport;
    std::exception_ptr failure;
    try {
        transport = co_await with_timeout(
            mcp::open_remote_transport(executor, std::move(options), [&](mcp::RemoteKind kind) { answered = kind; }),
            limit);
    } catch (...) {
        failure = std::current_exception();
    }
    // What this probe found is no choice for later connects.
    mcp::forget_remote_kind(url);
    if (failure) {
        co_await pass_on_cancellation(failure);
        log::get("client")->debug("{} answers neither remote transport: {}", mcp::redact_url(url), error_message(failure));
        co_return std::nullopt;
    }
    co_await transport->close();
    if (answered == named || answered == mcp::RemoteKind::automatic) co_return std::nullopt;
    co_return fmt::format(
        "; the server does not speak {}, which the entry's \"type\" names: it seems to speak {} (\"type\": \"{}\", or "
        "no \"type\")",
        transport_name(named), transport_name(answered), type_value(answered));
}

}  // namespace qel
