#include "platform/mcp/remote_transport.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

// The probe's outcome per URL for the life of the process: a reconnect goes straight to the
// transport that worked. Only touched from the event-loop thread.
std::unordered_map<std::string, RemoteKind>& remembered() {
    static std::unordered_map<std::string, RemoteKind> kinds;
    return kinds;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (std::size_t i = 0; i < 4; ++i) out.push_back(i <= n ? alphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
    }
    return out;
}

// "https://user:password@host/" is what other clients send as Basic credentials: so do we, rather
// than drop them (the URL that travels and shows in the log is the one without them).
void move_user_info_to_header(RemoteOptions& options) {
    auto credentials = take_user_info(options.url);
    if (!credentials) return;
    for (const auto& [name, value] : options.headers)
        if (ascii_lower(name) == "authorization")
            throw TransportError(fmt::format("The URL {} holds a user name and password, and the entry also sets an "
                                             "Authorization header: keep one of them",
                                             redact_url(options.url)));
    options.headers.emplace_back("Authorization", "Basic " + base64(*credentials));
}

}  // namespace

void forget_remote_kind(const std::string& url) { remembered().erase(url); }

awaitable<std::shared_ptr<Transport>> open_remote_transport(asio::any_io_executor executor, RemoteOptions options,
                                                            const std::function<void(RemoteKind)>& chosen) {
    // The URL as configured names the remembered outcome (forget_remote_kind is given that one).
    const std::string configured_url = options.url;
    move_user_info_to_header(options);
    RemoteKind kind = options.kind;
    if (kind == RemoteKind::automatic) {
        if (auto known = remembered().find(configured_url); known != remembered().end()) kind = known->second;
    }
    if (kind == RemoteKind::automatic) {
        log::get("client")->debug("Probing {} for the Streamable HTTP transport", redact_url(options.url));
        ProbeResult probe = co_await probe_streamable_http(executor, options.url, options.headers,
                                                           std::move(options.initialize_request), options.http_limits);
        if (probe.transport) {
            remembered()[configured_url] = RemoteKind::streamable_http;
            chosen(RemoteKind::streamable_http);
            co_return probe.transport;
        }
        log::get("client")->debug("{} does not speak Streamable HTTP ({}); trying the SSE transport",
                                  redact_url(options.url), probe.legacy_reason);
        kind = RemoteKind::sse;
        chosen(kind);
        auto transport =
            co_await open_sse_transport(executor, options.url, std::move(options.headers), options.sse_limits);
        remembered()[configured_url] = RemoteKind::sse;
        co_return transport;
    }
    chosen(kind);
    if (kind == RemoteKind::streamable_http)
        co_return make_streamable_http_transport(executor, options.url, std::move(options.headers), options.http_limits);
    co_return co_await open_sse_transport(executor, options.url, std::move(options.headers), options.sse_limits);
}

}  // namespace qel::mcp
