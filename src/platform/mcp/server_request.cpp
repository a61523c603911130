#include "platform/mcp/server_request.hpp"

#include <fmt/format.h>

#include "platform/mcp/jsonrpc.hpp"

namespace qel::mcp {

json declined_elicitation() { return json{{"action", "decline"}}; }

bool is_input_request(const std::string& method) {
    return method == "elicitation/create" || method == "sampling/createMessage" || method == "roots/list";
}

ServerRequest::ServerRequest(json id, std::string method, json params, Send send)
    : id_(std::move(id)), method_(std::move(method)), params_(std::move(params)), send_(std::move(send)) {}

ServerRequest::~ServerRequest() { refuse_unanswered("no tool call in progress takes input from the assistant"); }

void ServerRequest::answer(json result) {
    if (answered_) return;
    answered_ = true;
    if (send_) send_(jsonrpc::make_result(id_, result));
}

void ServerRequest::fail(int code, const std::string& message) {
    if (answered_) return;
    answered_ = true;
    if (send_) send_(jsonrpc::make_error(id_, code, message));
}

void ServerRequest::refuse_unanswered(const std::string& why) {
    if (method_ == "elicitation/create") return answer(declined_elicitation());
    fail(request_refused, fmt::format("{} refused: {}", method_, why));
}

}  // namespace qel::mcp
