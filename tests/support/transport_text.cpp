#include "transport_text.hpp"

#include "platform/json.hpp"

namespace qel::test {

mcp::OutgoingMessage outgoing(std::string text) {
    mcp::OutgoingMessage message;
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object()) {
        message.id = parsed.value("id", json());
        message.method = parsed.value("method", "");
        if (!message.method.empty() && !message.id.is_null()) message.kind = mcp::OutgoingMessage::Kind::request;
        else if (message.method.empty()) message.kind = mcp::OutgoingMessage::Kind::response;
        const auto params = parsed.find("params");
        if (message.method == "notifications/cancelled" && params != parsed.end() && params->contains("requestId"))
            message.cancelled_id = (*params)["requestId"];
    }
    message.text = std::move(text);
    return message;
}

std::string text_of(const mcp::IncomingMessage& message) {
    if (message.failure) return json::parse(message.failure->preview).get<std::string>();
    return message.message.dump(-1, ' ', false, json::error_handler_t::replace);
}

awaitable<std::optional<std::string>> receive_text(mcp::Transport& transport) {
    auto message = co_await transport.receive();
    if (!message) co_return std::nullopt;
    co_return text_of(*message);
}

}  // namespace qel::test
