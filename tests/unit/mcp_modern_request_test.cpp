// How a modern (MCP 2026-07-28) request is dressed: its _meta envelope, its headers, and the
// tool parameters mirrored into headers.
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/mcp/modern/header_value.hpp"
#include "platform/mcp/modern/param_headers.hpp"
#include "platform/mcp/modern/request_shape.hpp"

namespace qel::mcp::modern {
namespace {

TEST(ModernHeaderValue, Base64OfRfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(base64(bytes), encoded) << bytes;
}

TEST(ModernHeaderValue, PlainWhenSafeElseTheBase64Sentinel) {
    struct Case {
        std::string value;
        std::string header;
    };
    const std::vector<Case> cases = {
        // The MCP specification's own examples.
        {"us-west1", "us-west1"},
        {"Hello, \xe4\xb8\x96\xe7\x95\x8c", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        {" padded ", "=?base64?IHBhZGRlZCA=?="},
        {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
        {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
        // Inner spaces are field content; at either end they would be stripped.
        {"us west 1", "us west 1"},
        {"\tindented", "=?base64?CWluZGVudGVk?="},
        {"a\tb", "=?base64?YQli?="},
        {"x ", "=?base64?eCA=?="},
        {"", "=?base64?" "?="},  // split: "??=" would read as a trigraph
        {"a\rb", "=?base64?YQ1i?="},
        {"\x7f", "=?base64?fw==?="},
        // Only a value with both markers could be mistaken for an encoded one.
        {"=?base64?x", "=?base64?x"},
        {"x?=", "x?="},
        {"file:///projects/myapp/config.json", "file:///projects/myapp/config.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_header_value(c.value), c.header) << c.value;
}

TEST(ModernRequestMeta, EnvelopeJoinsTheParamsAndKeepsTheCallersMeta) {
    const ClientIdentity client{"ExampleClient", "1.0.0"};
    const json capabilities = {{"roots", json::object()}};
    const json envelope = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                           {"io.modelcontextprotocol/clientCapabilities", capabilities},
                           {"io.modelcontextprotocol/clientInfo", {{"name", "ExampleClient"}, {"version", "1.0.0"}}}};

    EXPECT_EQ(with_request_meta(json(), "2026-07-28", capabilities, client), (json{{"_meta", envelope}}));

    const json call = {{"name", "get_weather"}, {"arguments", {{"location", "Seattle, WA"}}}};
    json expected = call;
    expected["_meta"] = envelope;
    EXPECT_EQ(with_request_meta(call, "2026-07-28", capabilities, client), expected);

    const json with_progress = {{"name", "slow"}, {"_meta", {{"progressToken", 7}}}};
    const auto shaped = with_request_meta(with_progress, "2026-07-28", capabilities, client);
    EXPECT_EQ(shaped["_meta"]["progressToken"], 7);
    EXPECT_EQ(shaped["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    EXPECT_EQ(shaped["_meta"].size(), 4u);
}

TEST(ModernRequestHeaders, MethodOnEveryPostNameWhereTheBodyHasOne) {
    EXPECT_EQ(name_for_header("tools/call", json{{"name", "get_weather"}}), "get_weather");
    EXPECT_EQ(name_for_header("prompts/get", json{{"name", "p"}}), "p");
    EXPECT_EQ(name_for_header("resources/read", json{{"uri", "file:///a"}, {"name", "no"}}), "file:///a");
    EXPECT_EQ(name_for_header("tools/list", json{{"name", "x"}}), std::nullopt);
    EXPECT_EQ(name_for_header("tools/call", json{{"name", 5}}), std::nullopt);
    EXPECT_EQ(name_for_header("tools/call", json()), std::nullopt);

    const std::vector<HttpHeader> call = {
        {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "get_weather"}};
    EXPECT_EQ(request_headers("2026-07-28", "tools/call", "get_weather"), call);
    const std::vector<HttpHeader> list = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
    EXPECT_EQ(request_headers("2026-07-28", "tools/list", std::nullopt), list);
    EXPECT_EQ(request_headers("2026-07-28", "tools/call", "m\xc3\xa9t\xc3\xa9o").back().value,
              "=?base64?bcOpdMOpbw==?=");
}

json schema_with(const json& region) {
    return json{{"type", "object"}, {"properties", {{"region", region}, {"query", {{"type", "string"}}}}}};
}

TEST(ModernParamHeaders, AnnotationsThatMakeAToolUnusable) {
    struct Case {
        const char* name;
        json schema;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"string", schema_with({{"type", "string"}, {"x-mcp-header", "Region"}}), true},
        {"integer", schema_with({{"type", "integer"}, {"x-mcp-header", "Count"}}), true},
        {"boolean", schema_with({{"type", "boolean"}, {"x-mcp-header", "Dry-Run"}}), true},
        {"token punctuation", schema_with({{"type", "string"}, {"x-mcp-header", "a!#$%&'*+-.^_`|~9"}}), true},
        {"no annotation", schema_with({{"type", "object"}}), true},
        {"number", schema_with({{"type", "number"}, {"x-mcp-header", "Ratio"}}), false},
        {"object", schema_with({{"type", "object"}, {"x-mcp-header", "Blob"}}), false},
        {"untyped", schema_with({{"x-mcp-header", "Region"}}), false},
        {"type list", schema_with({{"type", {"string", "null"}}, {"x-mcp-header", "Region"}}), false},
        {"empty name", schema_with({{"type", "string"}, {"x-mcp-header", ""}}), false},
        {"space in name", schema_with({{"type", "string"}, {"x-mcp-header", "My Region"}}), false},
        {"colon in name", schema_with({{"type", "string"}, {"x-mcp-header", "Region:"}}), false},
        {"line feed in name", schema_with({{"type", "string"}, {"x-mcp-header", "A\nB"}}), false},
        {"non-ASCII name", schema_with({{"type", "string"}, {"x-mcp-header", "R\xc3\xa9gion"}}), false},
        {"name not a string", schema_with({{"type", "string"}, {"x-mcp-header", 5}}), false},
        {"on the root", json{{"type", "string"}, {"x-mcp-header", "Root"}}, false},
        {"under items",
         schema_with({{"type", "array"}, {"items", {{"type", "string"}, {"x-mcp-header", "Item"}}}}), false},
        {"under anyOf", schema_with({{"anyOf", {{{"type", "string"}, {"x-mcp-header", "Region"}}}}}), false},
        {"under additionalProperties",
         schema_with({{"type", "object"}, {"additionalProperties", {{"type", "string"}, {"x-mcp-header", "A"}}}}),
         false},
        {"under $defs",
         json{{"type", "object"}, {"$defs", {{"r", {{"type", "string"}, {"x-mcp-header", "Region"}}}}}}, false},
        {"under if", schema_with({{"if", {{"type", "string"}, {"x-mcp-header", "Region"}}}}), false},
        {"same name in another case",
         json{{"type", "object"},
          {"properties",
           {{"a", {{"type", "string"}, {"x-mcp-header", "Region"}}},
            {"b", {{"type", "string"}, {"x-mcp-header", "region"}}}}}},
         false},
    };
    for (const auto& c : cases) {
        const auto scan = scan_param_headers(c.schema);
        EXPECT_EQ(!scan.fault, c.valid) << c.name << ": " << scan.fault.value_or("");
    }
}

TEST(ModernParamHeaders, ValuesMirroredAlongTheirPropertyPath) {
    const json schema = {
        {"type", "object"},
        {"properties",
         {{"region", {{"type", "string"}, {"x-mcp-header", "Region"}}},
          {"count", {{"type", "integer"}, {"x-mcp-header", "Count"}}},
          {"dry", {{"type", "boolean"}, {"x-mcp-header", "Dry"}}},
          {"target",
           {{"type", "object"}, {"properties", {{"zone", {{"type", "string"}, {"x-mcp-header", "Zone"}}}}}}}}}};
    const auto scan = scan_param_headers(schema);
    ASSERT_FALSE(scan.fault) << *scan.fault;
    ASSERT_EQ(scan.headers.size(), 4u);
    EXPECT_EQ(scan.headers[3].path, (std::vector<std::string>{"target", "zone"}));

    struct Case {
        const char* name;
        json arguments;
        std::vector<HttpHeader> headers;
    };
    const std::vector<Case> cases = {
        {"all present",
         {{"region", "us-west1"}, {"count", 42}, {"dry", false}, {"target", {{"zone", "b"}}}},
         {{"Mcp-Param-Region", "us-west1"},
          {"Mcp-Param-Count", "42"},
          {"Mcp-Param-Dry", "false"},
          {"Mcp-Param-Zone", "b"}}},
        {"null and absent left out", {{"region", nullptr}, {"dry", true}}, {{"Mcp-Param-Dry", "true"}}},
        {"negative and integral float", {{"count", -7}, {"region", "x"}},
         {{"Mcp-Param-Region", "x"}, {"Mcp-Param-Count", "-7"}}},
        {"42.0 is 42", {{"count", 42.0}}, {{"Mcp-Param-Count", "42"}}},
        {"beyond the safe integers", {{"count", 9007199254740992LL}}, {}},
        {"largest safe integer", {{"count", 9007199254740991LL}}, {{"Mcp-Param-Count", "9007199254740991"}}},
        {"object where a string was declared", {{"region", {{"a", 1}}}}, {}},
        {"intermediate not an object", {{"target", "zone"}}, {}},
        {"non-ASCII encoded", {{"region", "\xc3\xa9"}}, {{"Mcp-Param-Region", "=?base64?w6k=?="}}},
        {"no arguments at all", json(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(param_headers(scan.headers, c.arguments), c.headers) << c.name;
}

TEST(ModernParamHeaders, BrokenToolsLeaveTheListingOthersKeepTheirOrder) {
    std::vector<json> tools = {
        {{"name", "first"}, {"inputSchema", schema_with({{"type", "string"}, {"x-mcp-header", "Region"}})}},
        {{"name", "broken"}, {"inputSchema", schema_with({{"type", "number"}, {"x-mcp-header", "Region"}})}},
        {{"name", "no schema"}},
        {{"name", "last"}, {"inputSchema", {{"type", "object"}}}}};
    const auto kept = drop_tools_with_broken_headers(tools);
    ASSERT_EQ(kept.tools.size(), 3u);
    EXPECT_EQ(kept.tools[0]["name"], "first");
    EXPECT_EQ(kept.tools[1]["name"], "no schema");
    EXPECT_EQ(kept.tools[2]["name"], "last");
    ASSERT_EQ(kept.rejected.size(), 1u);
    EXPECT_EQ(kept.rejected[0].name, "broken");
    EXPECT_NE(kept.rejected[0].reason.find("region"), std::string::npos) << kept.rejected[0].reason;
}

}  // namespace
}  // namespace qel::mcp::modern
