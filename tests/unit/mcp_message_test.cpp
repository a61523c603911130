// What a transport learns of our messages without reading them, and what the one decoder makes of
// the server's texts.
#include <gtest/gtest.h>

#include "platform/mcp/decode.hpp"
#include "platform/mcp/message.hpp"

namespace qel::mcp {
namespace {

using Kind = IncomingMessage::Kind;
using Reason = DecodeFailure::Reason;

TEST(McpDecode, EachTextBecomesItsMessagesOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Kind> kinds;
        std::optional<Reason> reason;         // of the first message, when unreadable
        std::optional<std::int64_t> found_id;  // recovered from an unreadable text
    };
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const Case cases[] = {
        {"request", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", {Kind::request}, {}, {}},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/progress"})", {Kind::notification}, {}, {}},
        {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", {Kind::response}, {}, {}},
        {"error answer", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"no"}})", {Kind::error_answer}, {}, {}},
        {"error naming no request", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"no"}})",
         {Kind::error_answer}, {}, {}},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","method":"x"},7])",
         {Kind::response, Kind::notification, Kind::unreadable}, {}, {}},
        {"not JSON, id still found", R"({"jsonrpc":"2.0","id":5,"result":{"text":"cut)", {Kind::unreadable},
         Reason::not_json, 5},
        {"too deep", R"({"id":6,"result":)" + deep + "}", {Kind::unreadable}, Reason::too_deep, 6},
        {"not JSON-RPC", R"({"id":4})", {Kind::unreadable}, Reason::not_jsonrpc, {}},
        {"lone surrogate repaired", R"({"jsonrpc":"2.0","id":2,"result":{"t":"\ud83d"}})", {Kind::response}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = decode_messages(c.text);
        ASSERT_EQ(messages.size(), c.kinds.size());
        for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].kind, c.kinds[i]) << i;
        EXPECT_EQ(messages.front().bytes, c.text.size());
        if (c.reason) {
            ASSERT_TRUE(messages.front().failure.has_value());
            EXPECT_EQ(messages.front().failure->reason, *c.reason);
            EXPECT_EQ(messages.front().failure->id, c.found_id);
        }
    }
    const auto answer = decode_messages(R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})").front();
    EXPECT_EQ(answer.id, json(3));
    EXPECT_EQ(answer.message["result"], json({{"a", 1}}));
    EXPECT_EQ(decode_messages(R"({"jsonrpc":"2.0","id":"a","method":"ping"})").front().method, "ping");
}

TEST(McpOutgoing, CarriesWhatTheHttpTransportMustKnow) {
    const auto call = outgoing_request(4, "tools/call", {{"name", "search"}, {"arguments", json::object()}});
    EXPECT_EQ(call.kind, OutgoingMessage::Kind::request);
    EXPECT_EQ(call.id, json(4));
    EXPECT_EQ(call.name, "search");
    EXPECT_EQ(json::parse(call.text), json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call",
        "params":{"name":"search","arguments":{}}})"));
    EXPECT_EQ(outgoing_request(5, "resources/read", {{"uri", "file:///a"}}).name, "file:///a");
    EXPECT_EQ(outgoing_request(6, "prompts/get", {{"name", "p"}}).name, "p");
    EXPECT_EQ(outgoing_request(7, "tools/list", json()).name, std::nullopt);
    EXPECT_TRUE(call.headers.empty());

    const auto cancel = outgoing_notification("notifications/cancelled", {{"requestId", 4}});
    EXPECT_EQ(cancel.kind, OutgoingMessage::Kind::notification);
    EXPECT_EQ(cancel.cancelled_id, json(4));
    EXPECT_EQ(outgoing_notification("notifications/initialized", json()).cancelled_id, std::nullopt);

    const auto reply = outgoing_response({{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", json::object()}});
    EXPECT_EQ(reply.kind, OutgoingMessage::Kind::response);
    EXPECT_EQ(reply.id, json("s1"));
}

}  // namespace
}  // namespace qel::mcp
