// Tool calls of modern servers (MCP 2026-07-28), which ask for input in their result: the call is
// sent again with the answers, given by the assistant in /call_tool rounds or, without it, as a
// client that takes no part gives them.
#include <fmt/format.h>

#include "handle/agenthandle.hpp"
#include "handle/call_refusal.hpp"
#include "handle/input_hold.hpp"
#include "handle/tool_result.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/modern/results.hpp"
#include "platform/oauth/encoding.hpp"
#include "util/json_compare.hpp"

namespace qel {
namespace {

std::shared_ptr<spdlog::logger> rounds_log() {
    static const auto instance = log::get("agent.handle");
    return instance;
}

}  // namespace

awaitable<AgentHandle::CallOutcome> AgentHandle::call_in_rounds(std::string tool_name, CallTarget target, json params,
                                                               bool full_result,
                                                               std::optional<mcp::modern::InputRetry> retry,
                                                               InputTakers::Taker taker, bool stop_at_input) {
    for (int automatic = 0;; ++automatic) {
        ServerAnswer answer = co_await call_once(target, params, std::move(retry), taker);
        // Every retry goes to the tool that the first call reached, also when a safe name chose it.
        target.tool = std::move(answer.tool);
        target.safe_name.reset();
        if (mcp::modern::result_kind(answer.result) != mcp::modern::ResultKind::input_required)
            co_return CallOutcome{tool_call_document(tool_name, std::move(answer.result), full_result), std::nullopt};
        InputRequired asked = read_input_required(target.server, target.tool, answer.result);
        // A result that carries only the server's state has nothing for the assistant.
        if (stop_at_input && !asked.requests.empty()) {
            if (auto why = unusable_for_assistant(asked)) throw std::runtime_error(*why);
            co_return CallOutcome{std::nullopt, std::move(asked)};
        }
        if (automatic == max_automatic_rounds)
            throw std::runtime_error(fmt::format("Server {} still asks for input after {} automatic answers to the call "
                                                 "of {}; the call is given up",
                                                 target.server, max_automatic_rounds, target.tool));
        retry = automatic_retry(asked);
        rounds_log()->info("Tool call {}: server {} asked for input ({} request(s)); sent again without the assistant",
                           tool_name, target.server, asked.requests.size());
    }
}

json AgentHandle::hold_round(std::string tool_name, json params, bool full_result, InputRequired asked) {
    const std::string token = oauth::random_urlsafe(32);
    auto limit = std::make_shared<asio::steady_timer>(executor_, input_hold_limit());
    // (The timer goes with the held round: a cancelled wait touches nothing.)
    limit->async_wait([this, token](const boost::system::error_code& error) {
        if (!error) round_expired(token);
    });
    rounds_log()->info("Tool call {} waits for the assistant's input: {} request(s) of server {}", tool_name,
                       asked.requests.size(), asked.server);
    json document = input_required_document(tool_name, asked.requests, token);
    held_rounds_.emplace(token, HeldRound{std::move(tool_name), std::move(params), full_result, std::move(asked),
                                          std::move(limit)});
    return document;
}

void AgentHandle::round_expired(const std::string& token) {
    const auto held = held_rounds_.find(token);
    if (held == held_rounds_.end()) return;
    rounds_log()->warn("Tool call {}: no answer from the assistant within {} seconds; its round is dropped",
                       held->second.tool_name, input_hold_limit().count());
    held_rounds_.erase(held);
}

void AgentHandle::stop_held_rounds(const std::optional<std::string>& server_name) {
    for (auto& [token, held] : held_rounds_)
        if (!server_name || held.asked.server == *server_name) held.stopped = true;
}

awaitable<json> AgentHandle::resume_held_round(std::string tool_name, json params, CallOptions options) {
    const auto found = held_rounds_.find(*options.request_state);
    if (found == held_rounds_.end())
        throw CallRefusal(404, "No tool call waits for input under this request_state: it was answered, ran out of "
                               "time or ended");
    if (found->second.tool_name != tool_name || !json_values_equal(found->second.params, params))
        throw CallRefusal(409, fmt::format("This request_state belongs to a call of {} with other params; a round must "
                                           "repeat the tool_name and params of the call",
                                           found->second.tool_name));
    CheckedRound checked;
    if (!found->second.stopped) {
        checked = check_round(found->second.asked, *options.input_responses);
        // The round stays held: the assistant may answer again with the same request_state.
        if (!checked.problems.empty()) throw CallRefusal(422, answer_problems_detail(std::move(checked.problems)));
    }
    HeldRound held = std::move(found->second);
    held.limit->cancel();
    held_rounds_.erase(found);
    if (held.stopped)
        throw std::runtime_error(fmt::format("Tool call cancelled: server {} was stopped", held.asked.server));
    if (checked.refusal) throw std::runtime_error(*checked.refusal);

    CallTarget target{held.asked.server, held.asked.tool, std::nullopt};
    CallOutcome outcome = co_await call_in_rounds(held.tool_name, std::move(target), held.params, held.full_result,
                                                  std::move(checked.retry), {}, true);
    if (outcome.document) co_return std::move(*outcome.document);
    co_return hold_round(std::move(held.tool_name), std::move(held.params), held.full_result, std::move(*outcome.asked));
}

}  // namespace qel
