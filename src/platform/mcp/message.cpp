#include "platform/mcp/message.hpp"

#include "platform/mcp/jsonrpc.hpp"

namespace qel::mcp {
namespace {

// The member of `params` that names what a request is about, if it is a string.
std::optional<std::string> string_member(const json& params, const char* member) {
    if (!params.is_object()) return std::nullopt;
    const auto found = params.find(member);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> subject_name(const std::string& method, const json& params) {
    if (method == "tools/call" || method == "prompts/get") return string_member(params, "name");
    if (method == "resources/read") return string_member(params, "uri");
    return std::nullopt;
}

}  // namespace

OutgoingMessage outgoing_request(std::int64_t id, const std::string& method, const json& params) {
    OutgoingMessage message;
    message.kind = OutgoingMessage::Kind::request;
    message.id = id;
    message.method = method;
    message.name = subject_name(method, params);
    message.text = jsonrpc::encode(jsonrpc::make_request(id, method, params));
    return message;
}

OutgoingMessage outgoing_notification(const std::string& method, const json& params) {
    OutgoingMessage message;
    message.kind = OutgoingMessage::Kind::notification;
    message.method = method;
    if (method == "notifications/cancelled" && params.is_object()) {
        const auto request = params.find("requestId");
        if (request != params.end()) message.cancelled_id = *request;
    }
    message.text = jsonrpc::encode(jsonrpc::make_notification(method, params));
    return message;
}

OutgoingMessage outgoing_response(const json& reply) {
    OutgoingMessage message;
    message.kind = OutgoingMessage::Kind::response;
    message.id = reply.value("id", json());
    message.text = jsonrpc::encode(reply);
    return message;
}

IncomingMessage error_answer(const json& id, int code, const std::string& text) {
    IncomingMessage message;
    message.kind = IncomingMessage::Kind::error_answer;
    message.id = id;
    message.message = jsonrpc::make_error(id, code, text);
    message.made_here = true;
    return message;
}

}  // namespace qel::mcp
