#include "platform/mcp/modern/http_probe.hpp"

#include <vector>

#include "platform/mcp/client_capabilities.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/modern/era.hpp"
#include "platform/mcp/modern/protocol.hpp"
#include "platform/mcp/modern/request_shape.hpp"
#include "platform/mcp/session.hpp"

namespace qel::mcp {
namespace {

// An id no request of the session's own can have: the session's are integers.
constexpr std::string_view probe_id = "server-discover-probe";

modern::EraStep read_answer(modern::EraProbe& probe, const DiscoverAnswer& answer) {
    using Kind = DiscoverAnswer::Kind;
    switch (answer.kind) {
        case Kind::status:
            return probe.on_http_status(static_cast<int>(answer.status), answer.body);
        case Kind::answer:
            if (answer.message->kind == IncomingMessage::Kind::error_answer)
                return probe.on_error(answer.message->message.value("error", json()));
            return probe.on_result(answer.message->message.value("result", json()));
        default:
            return probe.on_unusable_answer();
    }
}

}  // namespace

OutgoingMessage discover_probe_request(const std::string& version) {
    const std::string method(modern::method_discover);
    const json params =
        modern::with_request_meta(json::object(), version, client_capabilities(), {client_name, client_version});
    OutgoingMessage message;
    message.kind = OutgoingMessage::Kind::request;
    message.id = std::string(probe_id);
    message.method = method;
    message.text = jsonrpc::encode(json{{"jsonrpc", "2.0"}, {"id", message.id}, {"method", method}, {"params", params}});
    return message;
}

awaitable<ModernProbeOutcome> probe_modern_http(asio::any_io_executor executor, const std::string& url,
                                                const HeaderList& headers, const StreamableHttpLimits& limits,
                                                std::shared_ptr<RequestAuthorizer> authorizer) {
    modern::EraProbe probe(modern::Wire::http, {std::string(modern::protocol_version)}, legacy_protocol_versions());
    ModernProbeOutcome outcome;
    modern::EraStep step = probe.start();
    while (step.kind == modern::EraStep::Kind::probe) {
        DiscoverAnswer answer = co_await post_discover(executor, url, headers, discover_probe_request(step.version),
                                                       step.version, limits, authorizer);
        if (answer.kind == DiscoverAnswer::Kind::unreachable) {
            outcome.kind = ModernProbeOutcome::Kind::unreachable;
            outcome.reason = std::move(answer.reason);
            co_return outcome;
        }
        step = read_answer(probe, answer);
    }
    switch (step.kind) {
        case modern::EraStep::Kind::use_modern:
            outcome.kind = ModernProbeOutcome::Kind::modern;
            outcome.version = std::move(step.version);
            break;
        case modern::EraStep::Kind::fail:
            throw TransportError(step.reason);
        default:
            // (authorize cannot come: post_discover has put a 401 to the authorizer already.)
            outcome.kind = ModernProbeOutcome::Kind::legacy;
            outcome.reason = std::move(step.reason);
            break;
    }
    co_return outcome;
}

}  // namespace qel::mcp
