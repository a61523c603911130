#include "handle/modern_rounds.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qel {
namespace {

bool is_input_method(const std::string& method) {
    return method == "elicitation/create" || method == "sampling/createMessage" || method == "roots/list";
}

std::runtime_error unusable(const InputRequired& asked, const std::string& why) {
    return std::runtime_error(
        fmt::format("Server {} answered the call of {} with an unusable input_required result: {}", asked.server,
                    asked.tool, why));
}

}  // namespace

InputRequired read_input_required(const std::string& server, const std::string& tool, const json& result) {
    InputRequired asked;
    asked.server = server;
    asked.tool = tool;
    if (const auto state = result.find("requestState"); state != result.end()) {
        if (!state->is_string()) throw unusable(asked, "its requestState is not a string");
        asked.request_state = state->get<std::string>();
    }
    if (const auto requests = result.find("inputRequests"); requests != result.end()) {
        if (!requests->is_object()) throw unusable(asked, "its inputRequests is not an object");
        for (const auto& [key, request] : requests->items()) {
            const auto method = request.is_object() ? request.find("method") : request.end();
            if (!request.is_object() || method == request.end() || !method->is_string())
                throw unusable(asked, fmt::format("its input request \"{}\" names no method", key));
            if (!is_input_method(method->get<std::string>()))
                throw unusable(asked, fmt::format("its input request \"{}\" asks for {}, which no client answers",
                                                  key, method->get<std::string>()));
            const auto params = request.find("params");
            if (params != request.end() && !params->is_object() && !params->is_null())
                throw unusable(asked, fmt::format("the params of its input request \"{}\" are not an object", key));
            asked.requests[key] = json{{"method", *method},
                                       {"params", params == request.end() || params->is_null() ? json::object() : *params}};
        }
    }
    if (asked.requests.empty() && !asked.request_state)
        throw unusable(asked, "it carries neither inputRequests nor requestState");
    return asked;
}

std::optional<std::string> unusable_for_assistant(const InputRequired& asked) {
    for (const auto& [key, request] : asked.requests.items()) {
        if (auto why = unusable_request(request["method"].get<std::string>(), request["params"]))
            return fmt::format("Server {} asks for input that cannot be put to the assistant (\"{}\"): {}", asked.server,
                               key, *why);
    }
    return std::nullopt;
}

mcp::modern::InputRetry automatic_retry(const InputRequired& asked) {
    mcp::modern::InputRetry retry{json::object(), asked.request_state};
    std::string unanswerable;
    for (const auto& [key, request] : asked.requests.items()) {
        const std::string method = request["method"].get<std::string>();
        if (method == "elicitation/create") retry.input_responses[key] = json{{"action", "decline"}};
        else unanswerable += fmt::format("{}{} (\"{}\")", unanswerable.empty() ? "" : ", ", method, key);
    }
    if (!unanswerable.empty())
        throw std::runtime_error(fmt::format(
            "Server {} asks for {} to complete the call of {}: only an assistant that accepts input "
            "(\"accepts_input\": true) can answer that, and MCP 2026-07-28 has no way to refuse it",
            asked.server, unanswerable, asked.tool));
    return retry;
}

CheckedRound check_round(const InputRequired& asked, const json& responses) {
    CheckedRound checked;
    mcp::modern::InputRetry retry{json::object(), asked.request_state};
    std::optional<std::string> refusal;
    for (const auto& [key, request] : asked.requests.items()) {
        const auto response = responses.find(key);
        if (response == responses.end()) {
            checked.problems.push_back({json::array({key}), "Field required: the server's request has no answer", "missing"});
            continue;
        }
        const std::string method = request["method"].get<std::string>();
        CheckedAnswer one = check_answer(method, request["params"], *response);
        for (auto& problem : one.problems) {
            json location = json::array({key});
            for (auto& step : problem.location) location.push_back(std::move(step));
            checked.problems.push_back({std::move(location), std::move(problem.message), std::move(problem.type)});
        }
        if (one.result) retry.input_responses[key] = std::move(*one.result);
        if (one.error && !refusal)
            refusal = fmt::format("The assistant refused the server's request \"{}\" ({}): {}; a server of MCP "
                                  "2026-07-28 cannot be told so, and the call of {} ends",
                                  key, method, one.error->second, asked.tool);
    }
    for (const auto& [key, response] : responses.items()) {
        if (!asked.requests.contains(key))
            checked.problems.push_back({json::array({key}), "No request of the server is held under this key", "extra_forbidden"});
    }
    if (!checked.problems.empty()) return checked;
    if (refusal) checked.refusal = std::move(refusal);
    else checked.retry = std::move(retry);
    return checked;
}

}  // namespace qel
