// Server entries compared as JSON values, and the text form of the agent's documents.
#include <gtest/gtest.h>

#include "platform/http/message.hpp"
#include "util/json_compare.hpp"

namespace qel {
namespace {

// Each row is compared in both directions against one expected answer. Member order is ignored at
// every depth, while array order, a null member and the type of a value count. Numbers are
// compared by value, so 1 equals 1.0 although one is stored as an integer and the other as a real.
TEST(ServerEntryComparison, EqualAsJsonValues) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"same text", R"({"command": "x", "args": ["a"]})", R"({"command": "x", "args": ["a"]})", true},
        {"members reordered", R"({"command": "x", "args": ["a"], "env": {"A": "1", "B": "2"}})",
         R"({"env": {"B": "2", "A": "1"}, "args": ["a"], "command": "x"})", true},
        {"nested objects inside arrays reordered", R"({"x": [{"a": 1, "b": 2}]})", R"({"x": [{"b": 2, "a": 1}]})", true},
        {"array order counts", R"({"command": "x", "args": ["a", "b"]})", R"({"command": "x", "args": ["b", "a"]})", false},
        {"changed value", R"({"command": "x", "args": ["a"]})", R"({"command": "x", "args": ["b"]})", false},
        {"extra member counts", R"({"command": "x"})", R"({"command": "x", "note": "n"})", false},
        {"null member is not an absent one", R"({"command": "x", "env": null})", R"({"command": "x"})", false},
        {"integer equals the same real", R"({"timeout": 1})", R"({"timeout": 1.0})", true},
        {"number is not text", R"({"port": 1})", R"({"port": "1"})", false},
        {"non-object entries", R"(5)", R"(5)", true},
        {"object versus array", R"({})", R"([])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_values_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.name;
        // The reversed call catches a comparison that looks only at the members of its first
        // argument: {"command"} against {"command", "note"} would pass that way round, and only
        // the swap would show the extra member.
        EXPECT_EQ(json_values_equal(json::parse(c.b), json::parse(c.a)), c.equal) << c.name << " (reversed)";
    }
}

// Text from a server need not be valid UTF-8; the answer replaces what is not instead of failing.
TEST(DocumentText, InvalidUtf8IsReplacedInsteadOfFailing) {
    // The byte FF cannot occur in UTF-8, and dump() in its default strict mode throws on it. The
    // expected EF BF BD is the encoding of U+FFFD, the replacement character, and the text on both
    // sides of it must survive.
    const json document = {{"error", std::string("bad \xFF byte")}};
    EXPECT_EQ(http::json_response(http::Status::ok, document).body(), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace qel
