// JSON-RPC messages as they travel through a transport: ours with what a transport must know of
// them (encoded once, by the session), the server's decoded once, by the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace qel::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutgoingMessage {
    enum class Kind { request, notification, response };
    Kind kind = Kind::notification;
    json id;             // a request's or a response's; null for a notification
    std::string method;  // a request's or a notification's
    // What MCP 2026-07-28 puts in the Mcp-Name header: tools/call's tool name, resources/read's
    // uri, prompts/get's name.
    std::optional<std::string> name;
    // The request a notifications/cancelled gives up.
    std::optional<json> cancelled_id;
    std::string text;
    // HTTP headers of this message alone (stdio has no use for them).
    HeaderList headers;
};

OutgoingMessage outgoing_request(std::int64_t id, const std::string& method, const json& params);
OutgoingMessage outgoing_notification(const std::string& method, const json& params);
// `reply` as made by jsonrpc::make_result or jsonrpc::make_error.
OutgoingMessage outgoing_response(const json& reply);

// Why a message from the server could not be read.
struct DecodeFailure {
    enum class Reason { not_json, too_deep, not_jsonrpc };
    Reason reason = Reason::not_json;
    // The message for the log: cut, on one line.
    std::string preview;
    // The integer top-level "id" when it could still be found: that request has its answer.
    std::optional<std::int64_t> id;
};

struct IncomingMessage {
    enum class Kind { request, notification, response, error_answer, unreadable };
    Kind kind = Kind::unreadable;
    json id;             // a request's or an answer's; null for an error that names no request
    std::string method;  // a request's or a notification's
    json message;        // the whole message
    std::optional<DecodeFailure> failure;  // an unreadable one's
    // The size of the text it came in (for a batch, the whole batch's, on its first item).
    std::size_t bytes = 0;
    // An error answer made here, not by the server: the request could not be completed (its
    // POST failed, its answer stream ended before the response). A server's own error answer
    // never has it.
    bool made_here = false;
};

// An error answer made here, for a request that could not be completed.
IncomingMessage error_answer(const json& id, int code, const std::string& message);

}  // namespace qel::mcp
