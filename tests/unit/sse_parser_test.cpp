#include "platform/mcp/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mcp {
namespace {

using namespace std::string_literals;

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
    std::optional<std::uint64_t> retry_ms = std::nullopt;
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<StreamCase>& stream_cases() {
    static const std::vector<StreamCase> cases = {
        {"plain_message", "data: hello\n\n", {{"message", "hello", ""}}},
        {"named_event", "event: endpoint\ndata: /messages?sessionId=1\n\n", {{"endpoint", "/messages?sessionId=1", ""}}},
        {"data_lines_joined", "data: a\ndata: b\ndata\n\n", {{"message", "a\nb\n", ""}}},
        {"crlf_line_ends", "event: e\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {{"e", "x", ""}, {"message", "y", ""}}},
        {"cr_line_ends", "data: x\rdata: y\r\r", {{"message", "x\ny", ""}}},
        {"mixed_line_ends", "data: a\r\n\ndata: b\n\rdata: c\r\r\n", {{"message", "a", ""}, {"message", "b", ""}, {"message", "c", ""}}},
        {"comments", ": keep-alive\n\n:\ndata: y\n: between\n\n", {{"message", "y", ""}}},
        {"one_space_stripped", "data:  two\ndata:none\ndata:\tthree\n\n", {{"message", " two\nnone\n\tthree", ""}}},
        {"colon_in_value", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}", ""}}},
        {"bom_at_start", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x", ""}}},
        {"bom_later_is_content", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {{"message", "a", ""}}},
        {"partial_bom_is_content", "\xEF\xBB" "data: x\n\ndata: y\n\n", {{"message", "y", ""}}},
        {"type_reset_after_dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1", ""}, {"message", "2", ""}}},
        {"event_without_data_dropped", "event: a\n\ndata: 2\n\n", {{"message", "2", ""}}},
        {"empty_data_dispatched", "data\n\ndata:\n\n", {{"message", "", ""}, {"message", "", ""}}},
        {"id_persists_and_resets", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
         {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
        {"id_with_nul_ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s, {{"message", "a", "1"}, {"message", "b", "1"}}},
        {"unfinished_event_dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
        {"unknown_fields_ignored", "foo: bar\nDATA: no\ndata : no\nfieldonly\ndata: x\n\n", {{"message", "x", ""}}},
        {"retry_digits", "retry: 1500\ndata: x\n\n", {{"message", "x", ""}}, 1500},
        {"retry_not_digits", "retry: 15x\nretry: -1\nretry:\ndata: x\n\n", {{"message", "x", ""}}, std::nullopt},
        {"utf8_kept", "data: gr\xC3\xBC\xC3\x9F\n\n", {{"message", "gr\xC3\xBC\xC3\x9F", ""}}},
        {"nothing", "", {}},
        {"blank_lines_only", "\n\r\n\r\r\n", {}},
    };
    return cases;
}

std::vector<SseEvent> parse_in_pieces(const std::vector<std::string_view>& pieces, std::size_t limit = 1024) {
    SseParser parser{limit};
    std::vector<SseEvent> all;
    for (auto piece : pieces) {
        auto events = parser.feed(piece);
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

class StreamTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTable, WholeStream) {
    const auto& c = GetParam();
    SseParser parser{1024};
    EXPECT_EQ(parser.feed(c.stream), c.events);
    EXPECT_EQ(parser.retry_ms(), c.retry_ms);
}

TEST_P(StreamTable, SplitAtEveryByte) {
    const auto& c = GetParam();
    std::string_view stream = c.stream;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        EXPECT_EQ(parse_in_pieces({stream.substr(0, cut), stream.substr(cut)}), c.events) << "cut at " << cut;
}

TEST_P(StreamTable, SplitAtEveryPairOfBytes) {
    const auto& c = GetParam();
    std::string_view stream = c.stream;
    for (std::size_t first = 0; first <= stream.size(); ++first)
        for (std::size_t second = first; second <= stream.size(); ++second)
            EXPECT_EQ(parse_in_pieces({stream.substr(0, first), stream.substr(first, second - first),
                                       stream.substr(second)}),
                      c.events)
                << "cuts at " << first << " and " << second;
}

TEST_P(StreamTable, OneByteAtATime) {
    const auto& c = GetParam();
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(parse_in_pieces(bytes), c.events);
}

INSTANTIATE_TEST_SUITE_P(SseParser, StreamTable, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SseParserLimits, EventDataUpToTheLimitPasses) {
    SseParser parser{16};
    auto events = parser.feed("data: 0123456789abcdef\n\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "0123456789abcdef");
}

TEST(SseParserLimits, EventDataOverTheLimitFails) {
    for (const char* stream : {"data: 0123456789abcdefX\n", "data: 01234567\ndata: 89abcdefX\n",
                               "data: 0123456789\ndata: \ndata: \ndata: \ndata: \ndata: \ndata: \ndata: \n"}) {
        SseParser parser{16};
        EXPECT_THROW(parser.feed(stream), SseLimitError) << stream;
    }
}

TEST(SseParserLimits, UnterminatedLineIsBoundedEvenInSmallPieces) {
    SseParser parser{16};
    // The parser allows a little room for the field name besides the data.
    std::string piece(10, ':');
    bool failed = false;
    std::size_t fed = 0;
    while (!failed && fed < 1000) {
        try {
            parser.feed(piece);
            fed += piece.size();
        } catch (const SseLimitError&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(fed, 200u);
}

TEST(SseParserLimits, LimitAppliesPerEvent) {
    SseParser parser{16};
    std::size_t events = 0;
    for (int i = 0; i < 100; ++i) events += parser.feed("data: 0123456789abcdef\n\n").size();
    EXPECT_EQ(events, 100u);
}

}  // namespace
}  // namespace qel::mcp
