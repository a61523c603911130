// Framing of stdout into messages, and the JSON-RPC shapes the session tells apart.
#include <gtest/gtest.h>

#include "platform/mcp/decode.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/mcp/line_splitter.hpp"

namespace qel::mcp {
namespace {

// The pieces go into one splitter in order, so a line cut between two pieces is joined there. Only
// completed lines come back; an unterminated rest stays in the splitter for finish() or the next
// call.
std::vector<std::string> feed(LineSplitter& splitter, const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    for (const auto& piece : pieces)
        for (auto& line : splitter.append(piece)) lines.push_back(std::move(line));
    return lines;
}

TEST(LineSplitter, CutsLinesHoweverTheBytesArrive) {
    // The empty line and the line of three spaces produce nothing, and CRLF ends a line just as LF
    // does. In the third message "\\n" is a backslash and an n inside the JSON string, not a line
    // end.
    const std::string stream = "{\"a\":1}\r\n\n   \n{\"b\":2}\n{\"c\":\"x\\ny\"}\r\n";
    const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", "{\"c\":\"x\\ny\"}"};
    // Every split point, and byte by byte.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // Cuts at 0 and at stream.size() also cover an empty piece, and some cuts fall between a
        // CR and its LF.
        LineSplitter splitter{1024};
        EXPECT_EQ(feed(splitter, {stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
        EXPECT_FALSE(splitter.finish());
    }
    LineSplitter bytewise{1024};
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(bytewise, bytes), expected);
}

// A line of megabytes leaves in the buffer it was read into; what came after it in the same read
// (another line, a CR, the start of the next) must still come out whole and in order.
TEST(LineSplitter, LargeLinesAndWhatFollowsThem) {
    const std::string large(3 * 1024 * 1024, 'x');
    const std::string stream = large + "\r\n{\"b\":2}\n" + large + "y\n" + large + "\nrest";
    // Small reads spread a large line over many appends, 1000003 bytes puts the line ends at
    // uneven offsets, and the last size hands over all four lines and the rest in one append.
    for (const std::size_t read : {std::size_t{64 * 1024}, std::size_t{1000003}, stream.size()}) {
        LineSplitter splitter{8 * 1024 * 1024};
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < stream.size(); at += read) pieces.push_back(stream.substr(at, read));
        const auto lines = feed(splitter, pieces);
        ASSERT_EQ(lines.size(), 4u) << "reads of " << read;
        EXPECT_EQ(lines[0], large);
        EXPECT_EQ(lines[1], "{\"b\":2}");
        EXPECT_EQ(lines[2], large + "y");
        EXPECT_EQ(lines[3], large);
        EXPECT_EQ(splitter.finish(), "rest");
    }
    // A bound of 1 MiB is below the 3 MiB line, so neither that line nor the short one after it
    // comes out.
    LineSplitter bounded{1024 * 1024};
    EXPECT_TRUE(feed(bounded, {large + "\n{}\n"}).empty());
    EXPECT_TRUE(bounded.overflowed());
}

// The bound is 8 bytes of text. Eight bytes and a CR make nine, but the CR may belong to the line
// end, so that alone must not count as overflow; nine bytes of text do, even before an LF arrives.
TEST(LineSplitter, BoundsOneLineWithoutItsLineEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool overflow;
    };
    const std::string at_limit(8, 'x');
    const std::string over_limit(9, 'x');
    const Case cases[] = {
        {"exactly at the bound", {at_limit + "\n"}, false},
        {"at the bound with CRLF", {at_limit + "\r\n"}, false},
        {"at the bound, CR waiting for its LF", {at_limit + "\r", "\n"}, false},
        {"one over, complete", {over_limit + "\n"}, true},
        {"one over, still unterminated", {over_limit}, true},
        {"grows over the bound in pieces", {"xxxx", "xxxx", "x"}, true},
        {"short lines around a long one", {"a\n" + over_limit + "\nb\n"}, true},
    };
    for (const auto& c : cases) {
        LineSplitter splitter{8};
        auto lines = feed(splitter, c.pieces);
        EXPECT_EQ(splitter.overflowed(), c.overflow) << c.name;
        if (c.overflow) {
            // Nothing after the oversize line is delivered: the connection is over.
            EXPECT_TRUE(feed(splitter, {"{}\n"}).empty()) << c.name;
        }
    }
}

TEST(LineSplitter, HandsOverAnUnterminatedRestAtTheEnd) {
    LineSplitter splitter{1024};
    EXPECT_EQ(feed(splitter, {"{\"a\":1}\n{\"b\""}), std::vector<std::string>{"{\"a\":1}"});
    // Nothing is complete without an LF, so the CR waits with the rest; finish() then drops it and
    // returns the joined text {"b":2}.
    EXPECT_TRUE(feed(splitter, {":2}\r"}).empty());
    EXPECT_EQ(splitter.finish(), std::optional<std::string>{"{\"b\":2}"});
    LineSplitter blank{1024};
    // A rest made only of blanks counts as no message.
    feed(blank, {"  \t"});
    EXPECT_EQ(blank.finish(), std::nullopt);
}

TEST(JsonRpc, TellsMessagesApart) {
    using Kind = IncomingMessage::Kind;
    struct Case {
        const char* text;
        Kind kind;
        json id;  // null for a notification and for an error that names no request
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":0,"result":{}})", Kind::response, 0},
        {R"({"jsonrpc":"2.0","id":"7","error":{"code":-1,"message":"m"}})", Kind::error_answer, "7"},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Kind::request, 3},
        {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", Kind::notification, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"x"})", Kind::notification, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", Kind::error_answer, nullptr},
        {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})", Kind::error_answer, nullptr},
        {R"({"jsonrpc":"2.0","result":{}})", Kind::unreadable, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", Kind::unreadable, nullptr},
        {R"([1,2])", Kind::unreadable, nullptr},  // (a batch of two that are not messages)
        {R"("text")", Kind::unreadable, nullptr},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_messages(c.text);
        ASSERT_FALSE(decoded.empty()) << c.text;
        EXPECT_EQ(decoded.front().kind, c.kind) << c.text;
        EXPECT_EQ(decoded.front().id, c.id) << c.text;
    }
}

TEST(JsonRpc, MatchesResponseIdsByTypeAndValue) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},          {"1", 1},           {"\"1\"", std::nullopt}, {"\"0\"", std::nullopt}, {"12.0", std::nullopt},
        {"2.0", std::nullopt}, {"2e0", std::nullopt}, {"-0.0", std::nullopt},
        {"-4", -4},        {"\"-4\"", std::nullopt}, {"1.5", std::nullopt}, {"\"1x\"", std::nullopt}, {"\" 1\"", std::nullopt},
        {"\"\"", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt}, {"18446744073709551615", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
    };
    for (const auto& c : cases) {
        json message = {{"jsonrpc", "2.0"}, {"id", json::parse(c.id)}, {"result", json::object()}};
        EXPECT_EQ(jsonrpc::response_id(message), c.expected) << c.id;
    }
}

// The Streamable HTTP transport matches its answers with the ids it sent (numbers or strings).
TEST(JsonRpc, SameIdMeansSameTypeAndValue) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"2", "2", true},          {"2", "2.0", false},        {"2.0", "2.0", false},   {"\"2\"", "2", false},
        {"\"a\"", "\"a\"", true},  {"-1", "18446744073709551615", false}, {"7", "7e0", false},
        {"null", "null", false},   {"9223372036854775807", "9223372036854775807", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonrpc::same_id(json::parse(c.a), json::parse(c.b)), c.same) << c.a << " " << c.b;
}

TEST(JsonRpc, ErrorMessagesAndPreviews) {
    EXPECT_EQ(jsonrpc::error_message(json::parse(R"({"error":{"code":-32602,"message":"Unknown tool: x"}})")),
              "Unknown tool: x");
    EXPECT_EQ(jsonrpc::error_message(json::parse(R"({"error":{"code":-32000}})")), "error -32000 without a message");
    EXPECT_EQ(jsonrpc::preview("abc"), "\"abc\"");
    // The limit of 4 counts the text only; the dots and the quotes come on top.
    EXPECT_EQ(jsonrpc::preview(std::string(300, 'a'), 4), "\"aaaa...\"");
    // Invalid UTF-8 from a server must not break the log line.
    EXPECT_NO_THROW(jsonrpc::preview("\xff\xfe not utf-8"));
}


TEST(JsonRpcRepair, WhatStrictParsingRefusesBecomesTheReplacementCharacter) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> text;  // the "t" member after the repair; nullopt: nothing to repair
    };
    const Case cases[] = {
        {"lone high surrogate", R"({"t":"smile \ud83d"})", "smile \xEF\xBF\xBD"},
        {"lone low surrogate", R"({"t":"\ude00!"})", "\xEF\xBF\xBD!"},
        {"high then high then pair", R"({"t":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"invalid byte", "{\"t\":\"bad \xFF byte\"}", "bad \xEF\xBF\xBD byte"},
        {"truncated sequence", "{\"t\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "{\"t\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid pair stays", R"({"t":"\ud83d\ude00"})", std::nullopt},
        {"escaped backslash before u", R"({"t":"\\ud83d"})", std::nullopt},
        {"valid UTF-8 stays", "{\"t\":\"\xC3\xBC\xE4\xB8\x96\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto repaired = jsonrpc::repair_text(c.line);
        // A mismatch has to stop the test here, since *c.text is read below whenever a repair came
        // back.
        ASSERT_EQ(repaired.has_value(), c.text.has_value()) << c.name;
        if (!repaired) continue;
        const json parsed = json::parse(*repaired, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << *repaired;
        EXPECT_EQ(parsed["t"].get<std::string>(), *c.text) << c.name;
    }
}

TEST(JsonRpcScanId, FindsTheTopLevelIdOfALineThatDoesNotParse) {
    struct Case {
        const char* line;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"cut)", 7},
        {R"({"result":{"content":[{"id":3}],"x":"}"},"jsonrpc":"2.0","id": 12, "oops)", 12},
        {R"({"result":{"id":3,"deep":[[[[)", std::nullopt},
        {R"({"method":"x","params":{"id":1}})", std::nullopt},
        {R"({"id":"7","result":)", std::nullopt},
        {R"({"text":"\"id\":5","id":-2)", -2},
        {R"({"id":2.0,"result":{"cut)", std::nullopt},
        {R"({"id":2e0,"result":{"cut)", std::nullopt},
        {R"(not json at all)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonrpc::scan_top_level_id(c.line), c.id) << c.line;
}

}  // namespace
}  // namespace qel::mcp
