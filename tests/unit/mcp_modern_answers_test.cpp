// Reading a modern (MCP 2026-07-28) server's answers: its own errors, the kind of a result, the
// discover result and the listen stream's notifications.
#include <gtest/gtest.h>

#include "platform/mcp/modern/errors.hpp"
#include "platform/mcp/modern/results.hpp"
#include "platform/mcp/modern/subscriptions.hpp"

namespace qel::mcp::modern {
namespace {

TEST(ModernErrors, OnlyMcpsOwnErrorCodesAreRecognised) {
    struct Case {
        const char* name;
        json error;
        ErrorKind kind;
        std::vector<std::string> supported;
    };
    const std::vector<Case> cases = {
        {"unsupported version",
         {{"code", -32022},
          {"message", "Unsupported protocol version"},
          {"data", {{"supported", {"2026-07-28", "2025-11-25"}}, {"requested", "1900-01-01"}}}},
         ErrorKind::unsupported_version,
         {"2026-07-28", "2025-11-25"}},
        {"unsupported without data", {{"code", -32022}, {"message", "x"}}, ErrorKind::other, {}},
        {"unsupported with an empty list", {{"code", -32022}, {"data", {{"supported", json::array()}}}},
         ErrorKind::other, {}},
        {"unsupported with a non-string version", {{"code", -32022}, {"data", {{"supported", {"2026-07-28", 5}}}}},
         ErrorKind::other, {}},
        {"header mismatch", {{"code", -32020}, {"message", "Header mismatch"}}, ErrorKind::header_mismatch, {}},
        {"missing capability", {{"code", -32021}, {"message", "m"}}, ErrorKind::missing_client_capability, {}},
        {"method not found", {{"code", -32601}, {"message", "Method not found"}}, ErrorKind::other, {}},
        {"legacy session error", {{"code", -32000}, {"message", "Bad Request: No valid session ID"}},
         ErrorKind::other, {}},
        {"code as text", {{"code", "-32022"}, {"data", {{"supported", {"2026-07-28"}}}}}, ErrorKind::other, {}},
        {"no code", {{"message", "x"}}, ErrorKind::other, {}},
        {"not an object", "error", ErrorKind::other, {}},
    };
    for (const auto& c : cases) {
        const auto classified = classify_error(c.error);
        EXPECT_EQ(classified.kind, c.kind) << c.name;
        EXPECT_EQ(classified.supported, c.supported) << c.name;
    }
    EXPECT_EQ(classify_error(cases[0].error).message, "Unsupported protocol version");
}

TEST(ModernErrors, ErrorOfAnHttpBody) {
    const auto error = error_of_body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"m"}})");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], -32020);
    const std::vector<std::string> not_errors = {
        "", "Bad Request", R"({"jsonrpc":"2.0","id":1,"result":{}})", R"({"error":"text"})", "[1]",
          R"({"error":{"code":-32020})" /* cut short */, std::string(10000, '[') + std::string(10000, ']')};
    for (const auto& body : not_errors) EXPECT_FALSE(error_of_body(body)) << body.substr(0, 60);
}

TEST(ModernErrors, MutualVersionFollowsOurPreference) {
    EXPECT_EQ(mutual_version({"2025-11-25", "2026-07-28"}, {"2026-07-28", "2025-11-25"}), "2026-07-28");
    EXPECT_EQ(mutual_version({"2027-01-01"}, {"2026-07-28"}), std::nullopt);
    EXPECT_EQ(mutual_version({}, {"2026-07-28"}), std::nullopt);
}

TEST(ModernResults, ResultKinds) {
    struct Case {
        json result;
        ResultKind kind;
    };
    const std::vector<Case> cases = {
        {{{"content", json::array()}}, ResultKind::complete},
        {{{"resultType", "complete"}, {"content", json::array()}}, ResultKind::complete},
        {{{"resultType", "input_required"}, {"inputRequests", json::object()}}, ResultKind::input_required},
        {{{"resultType", "partial"}}, ResultKind::unknown},
        {{{"resultType", 1}}, ResultKind::unknown},
        {{{"resultType", nullptr}}, ResultKind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(result_kind(c.result), c.kind) << c.result.dump();
    EXPECT_NE(unusable_result_message({{"resultType", "partial"}}).find("\"partial\""), std::string::npos);
    EXPECT_NE(unusable_result_message({{"resultType", "input_required"}}).find("input"), std::string::npos);
}

TEST(ModernResults, DiscoverResult) {
    // The MCP specification's example.
    const json example = {{"resultType", "complete"},
                          {"supportedVersions", {"2026-07-28"}},
                          {"capabilities", {{"tools", json::object()}, {"resources", json::object()}}},
                          {"_meta",
                           {{"io.modelcontextprotocol/serverInfo", {{"name", "ExampleServer"}, {"version", "1.0.0"}}}}},
                          {"instructions", "This server provides weather and resource utilities."},
                          {"ttlMs", 3600000},
                          {"cacheScope", "public"}};
    const auto discover = parse_discover_result(example);
    ASSERT_TRUE(discover);
    EXPECT_EQ(discover->supported_versions, std::vector<std::string>{"2026-07-28"});
    EXPECT_TRUE(discover->capabilities.contains("tools"));
    EXPECT_EQ(discover->server_info["name"], "ExampleServer");
    EXPECT_EQ(discover->instructions, "This server provides weather and resource utilities.");
    EXPECT_EQ(ttl_ms(example), 3600000u);

    // Servers of earlier drafts (the conformance suite's among them) send serverInfo beside the versions.
    const auto older = parse_discover_result({{"supportedVersions", {"2026-07-28"}}, {"serverInfo", {{"name", "test"}}}});
    ASSERT_TRUE(older);
    EXPECT_EQ(older->server_info["name"], "test");

    // What a legacy server may answer to a method it does not know instead of an error.
    for (const json& not_discover :
         {json::object(), json{{"supportedVersions", json::array()}}, json{{"supportedVersions", {"2026-07-28", 1}}},
          json{{"supportedVersions", "2026-07-28"}}, json(nullptr)})
        EXPECT_FALSE(parse_discover_result(not_discover)) << not_discover.dump();

    for (const json& no_ttl : {json::object(), json{{"ttlMs", -1}}, json{{"ttlMs", "60000"}}, json{{"ttlMs", 1.5}}})
        EXPECT_EQ(ttl_ms(no_ttl), std::nullopt) << no_ttl.dump();
}

TEST(ModernSubscriptions, ListenStreamNotifications) {
    EXPECT_EQ(listen_for_tool_changes_params(), (json{{"notifications", {{"toolsListChanged", true}}}}));

    const auto ack = read_listen_notification(
        {{"jsonrpc", "2.0"},
         {"method", "notifications/subscriptions/acknowledged"},
         {"params",
          {{"_meta", {{"io.modelcontextprotocol/subscriptionId", 1}}},
           {"notifications", {{"toolsListChanged", true}}}}}});
    EXPECT_EQ(ack.event, ListenEvent::acknowledged);
    EXPECT_EQ(ack.subscription_id, 1);
    EXPECT_TRUE(ack.tools_agreed);

    // A server that does not send tool changes leaves the member out of what it agreed to.
    const auto refused = read_listen_notification({{"method", "notifications/subscriptions/acknowledged"},
                                                   {"params", {{"notifications", {{"toolsListChanged", "yes"}}}}}});
    EXPECT_EQ(refused.event, ListenEvent::acknowledged);
    EXPECT_FALSE(refused.tools_agreed);
    EXPECT_TRUE(refused.subscription_id.is_null());

    const auto changed = read_listen_notification(
        {{"method", "notifications/tools/list_changed"},
         {"params", {{"_meta", {{"io.modelcontextprotocol/subscriptionId", "s-1"}}}}}});
    EXPECT_EQ(changed.event, ListenEvent::tools_list_changed);
    EXPECT_EQ(changed.subscription_id, "s-1");

    EXPECT_EQ(read_listen_notification({{"method", "notifications/progress"}, {"params", 5}}).event,
              ListenEvent::other);
}

}  // namespace
}  // namespace qel::mcp::modern
