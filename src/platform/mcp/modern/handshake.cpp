#include "platform/mcp/modern/handshake.hpp"

#include <optional>

#include "platform/async/with_timeout.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/modern/errors.hpp"
#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp {
namespace {

using modern::EraStep;

// One server/discover at the step's version and what it tells the probe.
awaitable<EraStep> discover(ClientSession& session, modern::EraProbe& probe, const EraStep& step,
                            std::optional<std::chrono::steady_clock::duration> limit, json& result) {
    session.speak_modern(step.version);
    std::optional<json> error;
    try {
        // (Two statements: g++ 12 miscompiles co_await inside a conditional expression.)
        if (limit)
            result = co_await with_timeout(session.request(std::string(modern::method_discover), json::object()), *limit);
        else
            result = co_await session.request(std::string(modern::method_discover), json::object());
        co_return probe.on_result(result);
    } catch (const McpErrorAnswer& answer) {
        error = answer.error();
    } catch (const TimeoutError&) {
        co_return probe.on_timeout();
    } catch (const McpError& failed) {
        // The server left rather than answer: a second process would be a second start of a server
        // that may be failing for reasons of its own, so this connect fails as it is. (A request
        // that failed on its way, refused authorization say, fails it too.)
        if (session.closed_reason()) throw ClosedDuringProbe(failed.what());
        throw;
    }
    co_return probe.on_error(*error);
}

}  // namespace

awaitable<Handshake> handshake(ClientSession& session, EraStep opening, modern::Wire wire,
                               std::chrono::steady_clock::duration probe_limit) {
    const auto log = log::get("client");
    modern::EraProbe probe(wire, {std::string(modern::protocol_version)}, legacy_protocol_versions());
    // A server remembered as modern gets the connect's whole time for its answer.
    const bool known_modern = opening.kind == EraStep::Kind::use_modern;
    EraStep step = opening.kind == EraStep::Kind::use_legacy ? opening : probe.start();
    json result;
    bool retried_after_initialize = false;
    for (;;) {
        switch (step.kind) {
            case EraStep::Kind::probe: {
                const auto limit = known_modern ? std::nullopt : std::optional(probe_limit);
                step = co_await discover(session, probe, step, limit, result);
                break;
            }
            case EraStep::Kind::use_modern:
                session.speak_modern(step.version);
                co_return Handshake{modern::Era::modern, step.version, std::move(result)};
            case EraStep::Kind::use_legacy: {
                session.speak_legacy();
                if (!step.reason.empty()) log->debug("Using the initialize handshake: {}", step.reason);
                std::optional<json> modern_error;
                try {
                    json initialized = co_await session.initialize();
                    co_return Handshake{modern::Era::legacy, session.protocol_version(), std::move(initialized)};
                } catch (const McpErrorAnswer& answer) {
                    // A modern server that was too slow for the probe refuses initialize with a
                    // modern error: the probe goes on from there, once.
                    if (retried_after_initialize || !modern::recognised(modern::classify_error(answer.error()))) throw;
                    modern_error = answer.error();
                }
                retried_after_initialize = true;
                step = probe.on_error(*modern_error);
                break;
            }
            case EraStep::Kind::authorize:
            case EraStep::Kind::fail:
                throw McpError(step.reason);
        }
    }
}

}  // namespace qel::mcp
