// Tool calls whose server's requests for input go to the assistant, in /call_tool rounds.
#include <fmt/format.h>

#include "handle/agenthandle.hpp"
#include "handle/call_refusal.hpp"
#include "handle/input_hold.hpp"
#include "platform/log/logging.hpp"
#include "platform/oauth/encoding.hpp"
#include "util/json_compare.hpp"

namespace qel {
namespace {

std::shared_ptr<spdlog::logger> input_log() {
    static const auto instance = log::get("agent.handle");
    return instance;
}

}  // namespace

awaitable<json> AgentHandle::call_taking_input(std::string tool_name, json params, CallOptions options) {
    auto exchange = std::make_shared<InputExchange>(executor_, tool_name, params);
    options.accepts_input = false;
    options.input_taker = [weak = std::weak_ptr<InputExchange>(exchange)](std::shared_ptr<mcp::ServerRequest> request) {
        if (const auto alive = weak.lock()) alive->take(std::move(request));
    };
    auto run = [](AgentHandle& self, std::shared_ptr<InputExchange> exchange, std::string tool_name, json params,
                  CallOptions options) -> awaitable<void> {
        std::optional<json> document;
        std::exception_ptr failure;
        try {
            // A modern server asks in its result: its round is held like the requests of a legacy one.
            CallOutcome outcome = co_await self.call_in_rounds(tool_name, self.call_target(tool_name, params), params,
                                                               options.full_result, std::nullopt,
                                                               std::move(options.input_taker), true);
            document = outcome.asked ? self.hold_round(std::move(tool_name), std::move(params), options.full_result,
                                                       std::move(*outcome.asked))
                                     : std::move(*outcome.document);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) exchange->fail(failure);
        else exchange->finish(std::move(*document));
    };
    exchange->task = input_calls_.spawn(executor_, run(*this, exchange, std::move(tool_name), std::move(params),
                                                       std::move(options)));
    co_return co_await next_input_round(std::move(exchange));
}

awaitable<json> AgentHandle::next_input_round(std::shared_ptr<InputExchange> exchange) {
    std::optional<InputExchange::Round> round;
    std::exception_ptr failure;
    try {
        round = co_await exchange->next_round();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Whoever waited went away while the call ran: nobody would take its answer.
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none && exchange->task) exchange->task->cancel();
        std::rethrow_exception(failure);
    }
    if (round->document) co_return std::move(*round->document);

    const std::string token = oauth::random_urlsafe(32);
    auto limit = std::make_shared<asio::steady_timer>(executor_, input_hold_limit());
    // (The timer goes with the held call: a cancelled wait touches nothing.)
    limit->async_wait([this, token](const boost::system::error_code& error) {
        if (!error) hold_expired(token);
    });
    input_log()->info("Tool call {} waits for the assistant's input: {} request(s)", exchange->tool_name(),
                      round->requests.size());
    json document = input_required_document(exchange->tool_name(), std::move(round->requests), token);
    held_calls_.emplace(token, HeldCall{std::move(exchange), std::move(limit)});
    co_return document;
}

void AgentHandle::hold_expired(const std::string& token) {
    const auto held = held_calls_.find(token);
    if (held == held_calls_.end()) return;
    const std::shared_ptr<InputExchange> exchange = held->second.exchange;
    held_calls_.erase(held);
    input_log()->warn("Tool call {}: no answer from the assistant within {} seconds; its requests are refused",
                      exchange->tool_name(), input_hold_limit().count());
    exchange->abandon(fmt::format("the assistant did not answer within {} seconds", input_hold_limit().count()));
}

awaitable<json> AgentHandle::resume_held_call(std::string tool_name, json params, CallOptions options) {
    const auto held = held_calls_.find(*options.request_state);
    if (held == held_calls_.end() && held_rounds_.count(*options.request_state) != 0)
        co_return co_await resume_held_round(std::move(tool_name), std::move(params), std::move(options));
    if (held == held_calls_.end())
        throw CallRefusal(404, "No tool call waits for input under this request_state: it was answered, ran out of "
                               "time or ended");
    const std::shared_ptr<InputExchange> exchange = held->second.exchange;
    if (exchange->tool_name() != tool_name || !json_values_equal(exchange->params(), params))
        throw CallRefusal(409, fmt::format("This request_state belongs to a call of {} with other params; a round must "
                                           "repeat the tool_name and params of the call",
                                           exchange->tool_name()));
    if (!exchange->ended()) {
        std::vector<AnswerProblem> problems = exchange->answer(*options.input_responses);
        // The call stays held: the assistant may answer again with the same request_state.
        if (!problems.empty()) throw CallRefusal(422, answer_problems_detail(std::move(problems)));
    }
    held->second.limit->cancel();
    held_calls_.erase(held);
    co_return co_await next_input_round(exchange);
}

}  // namespace qel
