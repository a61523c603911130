#include "platform/mcp/remote_transport.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/modern/era.hpp"
#include "platform/mcp/modern/protocol.hpp"
#include "platform/mcp/modern/http_probe.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

// The probe's outcome per URL for the life of the process: a reconnect goes straight to the
// transport that worked. Only touched from the event-loop thread.
std::unordered_map<std::string, RemoteKind>& remembered() {
    static std::unordered_map<std::string, RemoteKind> kinds;
    return kinds;
}

// The era a server speaks, per origin (scheme://host:port) for the life of the process: a server
// remembered as legacy is not asked server/discover again. Only touched from the event-loop thread.
modern::EraMemory& remembered_eras() {
    static modern::EraMemory eras;
    return eras;
}

std::string origin_of(const std::string& url) {
    auto parsed = parse_http_url(url);
    return parsed ? parsed->origin() : url;
}

// The modern probe first (MCP 2026-07-28 over Streamable HTTP): a transport of that revision when
// the server speaks it, nullptr when the legacy path is to decide as before.
awaitable<std::shared_ptr<Transport>> open_modern(asio::any_io_executor executor, RemoteOptions& options) {
    const std::string origin = origin_of(options.url);
    if (remembered_eras().opening(origin).kind == modern::EraStep::Kind::use_legacy) co_return nullptr;
    auto log = log::get("client");
    log->debug("Asking {} for MCP {} (server/discover)", redact_url(options.url), modern::protocol_version);
    auto outcome = co_await probe_modern_http(executor, options.url, options.headers, options.http_limits,
                                              options.authorizer);
    switch (outcome.kind) {
        case ModernProbeOutcome::Kind::modern:
            log->debug("{} speaks MCP {}", redact_url(options.url), outcome.version);
            remembered_eras().settled(origin, modern::Era::modern, outcome.version);
            co_return make_streamable_http_transport(executor, options.url, options.headers, options.http_limits,
                                                     options.authorizer, outcome.version);
        case ModernProbeOutcome::Kind::legacy:
            log->debug("{} speaks an earlier MCP ({})", redact_url(options.url), outcome.reason);
            remembered_eras().settled(origin, modern::Era::legacy);
            co_return nullptr;
        case ModernProbeOutcome::Kind::unreachable:
            // Nothing learnt: the legacy path meets the same failure and reports it as always.
            log->debug("server/discover to {} failed: {}", redact_url(options.url), outcome.reason);
            co_return nullptr;
    }
    co_return nullptr;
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

// The older transport takes its headers once, at the start: the current token goes with them.
awaitable<void> add_current_authorization(RemoteOptions& options) {
    if (!options.authorizer) co_return;
    if (auto value = co_await options.authorizer->authorization()) options.headers.emplace_back("Authorization", *value);
}

}  // namespace

void forget_remote_kind(const std::string& url) {
    remembered().erase(url);
    std::string plain = url;
    take_user_info(plain);
    const std::string origin = origin_of(plain);
    remembered_eras().failed(origin, modern::Era::modern);
    remembered_eras().failed(origin, modern::Era::legacy);
}

awaitable<std::shared_ptr<Transport>> open_remote_transport(asio::any_io_executor executor, RemoteOptions options,
                                                            const std::function<void(RemoteKind)>& chosen) {
    // The URL as configured names the remembered outcome (forget_remote_kind is given that one).
    const std::string configured_url = options.url;
    move_user_info_to_header(options);
    RemoteKind kind = options.kind;
    if (kind != RemoteKind::sse) {
        if (auto transport = co_await open_modern(executor, options)) {
            if (kind == RemoteKind::automatic) remembered()[configured_url] = RemoteKind::streamable_http;
            chosen(RemoteKind::streamable_http);
            co_return transport;
        }
    }
    if (kind == RemoteKind::automatic) {
        if (auto known = remembered().find(configured_url); known != remembered().end()) kind = known->second;
    }
    if (kind == RemoteKind::automatic) {
        log::get("client")->debug("Probing {} for the Streamable HTTP transport", redact_url(options.url));
        ProbeResult probe = co_await probe_streamable_http(executor, options.url, options.headers,
                                                           std::move(options.initialize_request), options.http_limits,
                                                           options.authorizer);
        if (probe.transport) {
            remembered()[configured_url] = RemoteKind::streamable_http;
            chosen(RemoteKind::streamable_http);
            co_return probe.transport;
        }
        log::get("client")->debug("{} does not speak Streamable HTTP ({}); trying the SSE transport",
                                  redact_url(options.url), probe.legacy_reason);
        kind = RemoteKind::sse;
        chosen(kind);
        co_await add_current_authorization(options);
        auto transport =
            co_await open_sse_transport(executor, options.url, std::move(options.headers), options.sse_limits);
        remembered()[configured_url] = RemoteKind::sse;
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
