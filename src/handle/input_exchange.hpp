// One tool call that takes the server's requests for input to the assistant: the call runs on its
// own while the assistant answers in rounds of /call_tool.
//
// Each round waits for the next thing to tell the assistant: the call's outcome, or the requests
// the server has sent meanwhile, which are then held under keys until the assistant answers them
// (answer()) or the exchange is abandoned (the hold ran out). Requests that can never be put to
// the assistant, and those that come once the call has ended or the exchange was abandoned, are
// refused at once. All on the loop thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handle/input_answers.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/async_event.hpp"
#include "platform/async/task_group.hpp"
#include "platform/json.hpp"
#include "platform/mcp/server_request.hpp"

namespace qel {

class InputExchange {
   public:
    InputExchange(asio::any_io_executor executor, std::string tool_name, json params);
    InputExchange(const InputExchange&) = delete;
    InputExchange& operator=(const InputExchange&) = delete;

    const std::string& tool_name() const { return tool_name_; }
    const json& params() const { return params_; }
    bool ended() const { return ended_; }

    // The call's side.
    void take(std::shared_ptr<mcp::ServerRequest> request);
    void finish(json document);
    void fail(std::exception_ptr failure);

    // What one round tells the assistant: the call's document, or requests by key.
    struct Round {
        std::optional<json> document;
        json requests = json::object();
    };
    // Waits until the call has ended (its failure is rethrown) or the server has asked. Honours
    // cancellation of the waiter.
    awaitable<Round> next_round();

    // The assistant's responses to the held requests, one per key: all are checked before any is
    // sent, and nothing is sent when something is wrong (problems located below "input_responses").
    std::vector<AnswerProblem> answer(const json& responses);

    // Nobody will answer: the held requests, and all that come later, are refused saying `why`;
    // the call's outcome is dropped.
    void abandon(const std::string& why);

    // The task that runs the call (kept so that a waiter that goes away can cancel it).
    std::shared_ptr<BackgroundTask> task;

   private:
    void wake();
    void abandon_requests(const std::string& why);

    asio::any_io_executor executor_;
    std::string tool_name_;
    json params_;
    std::deque<std::shared_ptr<mcp::ServerRequest>> arrived_;
    std::map<std::string, std::shared_ptr<mcp::ServerRequest>> held_;
    std::uint64_t next_key_ = 1;
    bool ended_ = false;
    bool abandoned_ = false;
    std::optional<json> document_;
    std::exception_ptr failure_;
    std::shared_ptr<AsyncEvent> changed_;
};

}  // namespace qel
