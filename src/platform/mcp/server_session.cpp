#include "platform/mcp/server_session.hpp"

#include <algorithm>

#include "platform/json_limits.hpp"
#include "platform/json_parse.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace qel::mcp {
namespace {

bool valid_id(const json& id) { return id.is_string() || id.is_number(); }

json error_reply(const json& id, int code, const std::string& message) { return jsonrpc::make_error(id, code, message); }

}  // namespace

ServerSession::ServerSession(ServerInfo info, std::vector<ServerTool> tools)
    : info_(std::move(info)), tools_(std::move(tools)), tool_list_(json::array()) {
    for (const auto& tool : tools_) tool_list_.push_back(tool.definition);
}

std::string ServerSession::oversized_message_reply(std::size_t max_message_bytes) const {
    return jsonrpc::encode(error_reply(nullptr, jsonrpc::invalid_request,
                                       "Invalid Request: the message is larger than " +
                                           std::to_string(max_message_bytes) + " bytes"));
}

std::optional<std::string> ServerSession::handle_message(std::string_view text) {
    // Refused before parsing: every later copy or write of such a message would recurse that deep.
    if (json_too_deep(text))
        return jsonrpc::encode(error_reply(nullptr, jsonrpc::parse_error,
                                           "Parse error: JSON nested more than " +
                                               std::to_string(max_untrusted_json_depth) + " levels deep"));
    auto parsed = parse_json_text(text);
    if (!parsed) return jsonrpc::encode(error_reply(nullptr, jsonrpc::parse_error, "Parse error"));
    json message = std::move(*parsed);
    if (message.is_array()) {
        if (message.empty())
            return jsonrpc::encode(error_reply(nullptr, jsonrpc::invalid_request, "Invalid Request: empty batch"));
        json replies = json::array();
        for (const auto& item : message)
            if (auto reply = handle_one(item)) replies.push_back(std::move(*reply));
        if (replies.empty()) return std::nullopt;
        return jsonrpc::encode(replies);
    }
    auto reply = handle_one(message);
    if (!reply) return std::nullopt;
    return jsonrpc::encode(*reply);
}

std::optional<json> ServerSession::handle_one(const json& message) {
    if (!message.is_object()) return error_reply(nullptr, jsonrpc::invalid_request, "Invalid Request");
    auto id_field = message.find("id");
    const bool has_id = id_field != message.end();
    if (has_id && !valid_id(*id_field))
        return error_reply(nullptr, jsonrpc::invalid_request, "Invalid Request: the id must be a string or a number");
    const json id = has_id ? *id_field : json();
    auto method = message.find("method");
    if (method == message.end()) {
        // We never ask the client anything, so an answer can only be stray: answers get no answer.
        if (message.contains("result") || message.contains("error")) return std::nullopt;
        return error_reply(id, jsonrpc::invalid_request, "Invalid Request: no method");
    }
    // Notifications (initialized, cancelled, anything newer, malformed or not) need nothing from us.
    if (!has_id) return std::nullopt;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0")
        return error_reply(id, jsonrpc::invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    if (!method->is_string())
        return error_reply(id, jsonrpc::invalid_request, "Invalid Request: the method must be a string");
    const json params = message.value("params", json::object());
    if (!params.is_object())
        return error_reply(id, jsonrpc::invalid_params, "Invalid params: \"params\" must be an object");
    return dispatch(method->get<std::string>(), id, params);
}

json ServerSession::dispatch(const std::string& method, const json& id, const json& params) {
    if (method == "initialize") return initialize(id, params);
    if (method == "ping") return jsonrpc::make_result(id, json::object());
    if (method == "tools/list") return jsonrpc::make_result(id, {{"tools", tool_list_}});
    if (method == "tools/call") return call_tool(id, params);
    return error_reply(id, jsonrpc::method_not_found, "Method not found: " + method);
}

json ServerSession::initialize(const json& id, const json& params) {
    auto requested = params.find("protocolVersion");
    if (requested == params.end() || !requested->is_string())
        return error_reply(id, jsonrpc::invalid_params, "Invalid params: \"protocolVersion\" must be a string");
    const auto& asked = requested->get_ref<const std::string&>();
    std::string_view answered = server_protocol_versions.front();
    if (std::find(server_protocol_versions.begin(), server_protocol_versions.end(), asked) !=
        server_protocol_versions.end())
        answered = asked;
    json result = {{"protocolVersion", answered},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return jsonrpc::make_result(id, result);
}

json ServerSession::call_tool(const json& id, const json& params) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return error_reply(id, jsonrpc::invalid_params, "Invalid params: \"name\" must be a string");
    auto tool = std::find_if(tools_.begin(), tools_.end(),
                             [&](const ServerTool& candidate) { return candidate.definition["name"] == *name; });
    if (tool == tools_.end())
        return error_reply(id, jsonrpc::invalid_params, "Unknown tool: " + name->get<std::string>());
    json arguments = params.value("arguments", json::object());
    if (arguments.is_null()) arguments = json::object();
    if (!arguments.is_object())
        return error_reply(id, jsonrpc::invalid_params, "Invalid params: \"arguments\" must be an object");

    ToolOutcome outcome;
    try {
        outcome = tool->run(arguments);
    } catch (const ToolError& e) {
        outcome = {e.what(), json(), true};
    } catch (const std::exception& e) {
        outcome = {std::string("The tool failed: ") + e.what(), json(), true};
    }
    json result = {{"content", json::array({{{"type", "text"}, {"text", outcome.text}}})}};
    if (!outcome.structured.is_null()) result["structuredContent"] = outcome.structured;
    result["isError"] = outcome.is_error;
    return jsonrpc::make_result(id, result);
}

}  // namespace qel::mcp
