#include "handle/input_exchange.hpp"

#include "platform/log/logging.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace qel {

InputExchange::InputExchange(asio::any_io_executor executor, std::string tool_name, json params)
    : executor_(std::move(executor)), tool_name_(std::move(tool_name)), params_(std::move(params)) {}

void InputExchange::wake() {
    if (changed_) changed_->set();
}

void InputExchange::take(std::shared_ptr<mcp::ServerRequest> request) {
    if (ended_ || abandoned_) return request->refuse_unanswered(abandoned_ ? "nobody waits for this tool call any more"
                                                                           : "the tool call ended");
    if (auto why = unusable_request(request->method(), request->params()))
        return request->fail(mcp::jsonrpc::invalid_params, *why);
    arrived_.push_back(std::move(request));
    wake();
}

void InputExchange::finish(json document) {
    ended_ = true;
    document_ = std::move(document);
    abandon_requests("the tool call ended");
}

void InputExchange::fail(std::exception_ptr failure) {
    ended_ = true;
    failure_ = std::move(failure);
    abandon_requests("the tool call ended");
}

void InputExchange::abandon_requests(const std::string& why) {
    auto arrived = std::move(arrived_);
    arrived_.clear();
    auto held = std::move(held_);
    held_.clear();
    for (auto& request : arrived) request->refuse_unanswered(why);
    for (auto& [key, request] : held) request->refuse_unanswered(why);
    wake();
}

void InputExchange::abandon(const std::string& why) {
    abandoned_ = true;
    abandon_requests(why);
}

awaitable<InputExchange::Round> InputExchange::next_round() {
    for (;;) {
        if (ended_) {
            if (failure_) std::rethrow_exception(failure_);
            co_return Round{document_, json::object()};
        }
        if (!arrived_.empty()) {
            Round round;
            for (auto& request : arrived_) {
                const std::string key = "input-" + std::to_string(next_key_++);
                round.requests[key] = json{{"method", request->method()}, {"params", request->params()}};
                held_.emplace(key, std::move(request));
            }
            arrived_.clear();
            co_return round;
        }
        if (!changed_ || changed_->is_set()) changed_ = std::make_shared<AsyncEvent>(executor_);
        const std::shared_ptr<AsyncEvent> changed = changed_;
        co_await changed->wait();
    }
}

std::vector<AnswerProblem> InputExchange::answer(const json& responses) {
    std::vector<AnswerProblem> problems;
    std::vector<std::pair<std::shared_ptr<mcp::ServerRequest>, CheckedAnswer>> checked;
    for (const auto& [key, request] : held_) {
        const auto response = responses.find(key);
        if (response == responses.end()) {
            problems.push_back({json::array({key}), "Field required: the server's request has no answer", "missing"});
            continue;
        }
        CheckedAnswer one = check_answer(request->method(), request->params(), *response);
        for (auto& problem : one.problems) {
            json location = json::array({key});
            for (auto& step : problem.location) location.push_back(std::move(step));
            problems.push_back({std::move(location), std::move(problem.message), std::move(problem.type)});
        }
        checked.emplace_back(request, std::move(one));
    }
    for (const auto& [key, response] : responses.items()) {
        if (held_.count(key) == 0)
            problems.push_back({json::array({key}), "No request of the server is held under this key", "extra_forbidden"});
    }
    if (!problems.empty()) return problems;
    for (auto& [request, one] : checked) {
        if (one.result) request->answer(std::move(*one.result));
        else request->fail(one.error->first, one.error->second);
    }
    held_.clear();
    return problems;
}

}  // namespace qel
