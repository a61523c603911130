#include "platform/mcp/decode.hpp"

#include "platform/async/offload.hpp"
#include "platform/json_limits.hpp"
#include "platform/json_parse.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace qel::mcp {
namespace {

IncomingMessage unreadable(DecodeFailure::Reason reason, std::string preview, std::optional<std::int64_t> id) {
    IncomingMessage message;
    message.failure = DecodeFailure{reason, std::move(preview), id};
    return message;
}

IncomingMessage not_jsonrpc(const json& message) {
    return unreadable(DecodeFailure::Reason::not_jsonrpc, jsonrpc::preview(jsonrpc::encode(message)), std::nullopt);
}

// A message's kind by its members: "method" (a request with an id that is not null, a
// notification without), or "result" with such an id, or "error" (which may name no request).
IncomingMessage read_jsonrpc(json message) {
    if (!message.is_object()) return not_jsonrpc(message);
    const auto id = message.find("id");
    const bool has_id = id != message.end() && !id->is_null();
    IncomingMessage incoming;
    if (const auto method = message.find("method"); method != message.end()) {
        if (!method->is_string()) return not_jsonrpc(message);
        incoming.kind = has_id ? IncomingMessage::Kind::request : IncomingMessage::Kind::notification;
        incoming.method = method->get<std::string>();
    } else if (message.contains("error")) {
        incoming.kind = IncomingMessage::Kind::error_answer;
    } else if (has_id && message.contains("result")) {
        incoming.kind = IncomingMessage::Kind::response;
    } else {
        return not_jsonrpc(message);
    }
    if (has_id) incoming.id = *id;
    // (Moved in whole: a response's result goes on to its caller uncopied.)
    incoming.message = std::move(message);
    return incoming;
}

}  // namespace

std::vector<IncomingMessage> decode_messages(const std::string& text) {
    std::vector<IncomingMessage> messages;
    // Refused before parsing: every later copy or log of such a message would recurse that deep.
    if (json_too_deep(text)) {
        messages.push_back(
            unreadable(DecodeFailure::Reason::too_deep, jsonrpc::preview(text), jsonrpc::scan_top_level_id(text)));
    } else {
        auto parsed = parse_json_text(text);
        // The SDKs send what strict parsing refuses (a string cut inside an emoji leaves a lone
        // surrogate escape): take it with U+FFFD in place of what cannot be decoded.
        if (!parsed) {
            if (const auto repaired = jsonrpc::repair_text(text)) parsed = parse_json_text(*repaired);
        }
        if (!parsed) {
            messages.push_back(
                unreadable(DecodeFailure::Reason::not_json, jsonrpc::preview(text), jsonrpc::scan_top_level_id(text)));
        } else if (parsed->is_array()) {
            messages.reserve(parsed->size());
            for (auto& item : *parsed) messages.push_back(read_jsonrpc(std::move(item)));
        } else {
            messages.push_back(read_jsonrpc(std::move(*parsed)));
        }
    }
    if (!messages.empty()) messages.front().bytes = text.size();
    return messages;
}

awaitable<std::vector<IncomingMessage>> decode_received(std::string text) {
    if (text.size() < offload_from_bytes) co_return decode_messages(text);
    // The text is freed on the pool's thread too, before the loop resumes. (Named, not temporaries
    // of the co_await expression: g++ 12 may destroy those twice.)
    auto work = [text = std::move(text)] { return decode_messages(text); };
    auto decoding = run_off_loop(std::move(work));
    co_return co_await std::move(decoding);
}

}  // namespace qel::mcp
