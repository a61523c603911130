#include "platform/mcp/remote_transport.hpp"

#include <unordered_map>

#include "platform/log/logging.hpp"

namespace qel::mcp {
namespace {

// The probe's outcome per URL for the life of the process: a reconnect goes straight to the
// transport that worked. Only touched from the event-loop thread.
std::unordered_map<std::string, RemoteKind>& remembered() {
    static std::unordered_map<std::string, RemoteKind> kinds;
    return kinds;
}

// The older transport takes its headers once, at the start: the current token goes with them.
awaitable<void> add_current_authorization(RemoteOptions& options) {
    if (!options.authorizer) co_return;
    if (auto value = co_await options.authorizer->authorization()) options.headers.emplace_back("Authorization", *value);
}

}  // namespace

void forget_remote_kind(const std::string& url) { remembered().erase(url); }

awaitable<std::shared_ptr<Transport>> open_remote_transport(asio::any_io_executor executor, RemoteOptions options,
                                                            const std::function<void(RemoteKind)>& chosen) {
    RemoteKind kind = options.kind;
    if (kind == RemoteKind::automatic) {
        if (auto known = remembered().find(options.url); known != remembered().end()) kind = known->second;
    }
    if (kind == RemoteKind::automatic) {
        log::get("client")->debug("Probing {} for the Streamable HTTP transport", options.url);
        ProbeResult probe = co_await probe_streamable_http(executor, options.url, options.headers,
                                                           std::move(options.initialize_request), options.http_limits,
                                                           options.authorizer);
        if (probe.transport) {
            remembered()[options.url] = RemoteKind::streamable_http;
            chosen(RemoteKind::streamable_http);
            co_return probe.transport;
        }
        log::get("client")->debug("{} does not speak Streamable HTTP ({}); trying the SSE transport", options.url,
                                  probe.legacy_reason);
        kind = RemoteKind::sse;
        chosen(kind);
        co_await add_current_authorization(options);
        auto transport =
            co_await open_sse_transport(executor, options.url, std::move(options.headers), options.sse_limits);
        remembered()[options.url] = RemoteKind::sse;
        co_return transport;
    }
    chosen(kind);
    if (kind == RemoteKind::streamable_http)
        co_return make_streamable_http_transport(executor, options.url, std::move(options.headers), options.http_limits,
                                                 options.authorizer);
    co_await add_current_authorization(options);
    co_return co_await open_sse_transport(executor, options.url, std::move(options.headers), options.sse_limits);
}

}  // namespace qel::mcp
