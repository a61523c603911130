// What outsiders can put into the service's hands: log lines made of their names and values, a
// flood of warnings, configuration files that are not files, JSON objects with very many members.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "platform/json_long_strings.hpp"
#include "platform/json_parse.hpp"
#include "platform/log/log_text.hpp"
#include "platform/log/logging.hpp"
#include "platform/log/warning_limiter.hpp"
#include "platform/ordered_table.hpp"
#include "util/config_file.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HostileLogText, ValuesAreCutWithTheirLengthAndNeverInsideACharacter) {
    EXPECT_EQ(log::cut("short", 16), "short");
    EXPECT_EQ(log::cut(std::string(16, 'a'), 16), std::string(16, 'a'));
    EXPECT_EQ(log::cut(std::string(17, 'a'), 16), std::string(16, 'a') + " ... [cut: 17 bytes in all]");
    // "é" is two bytes; a bound falling between them keeps the character out whole.
    EXPECT_EQ(log::cut("abcé", 4), "abc ... [cut: 5 bytes in all]");
    const std::string huge(8 * 1024 * 1024, 'x');
    EXPECT_LT(log::cut(huge).size(), log::max_value_bytes + 64);
}

TEST(HostileLogText, ControlCharactersAreEscapedButTabsAndAFinalLineFeedStay) {
    struct Case {
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text, ünïcode", "plain text, ünïcode"},
        {"Get server a\n2026-01-01 00:00:00,000 - main - INFO - forged in file x",
         "Get server a\\n2026-01-01 00:00:00,000 - main - INFO - forged in file x"},
        {"cr\rand esc\x1b[2J and del\x7f", "cr\\rand esc\\x1b[2J and del\\x7f"},
        {"c1 \xc2\x9b here", "c1 \\u009b here"},
        {"names: [a]\tCurrent working directory /", "names: [a]\tCurrent working directory /"},
        {"HTTP service stopped\n", "HTTP service stopped\n"},
        {"two\n\n", "two\\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::needs_escaping(c.message), c.message != c.logged) << c.logged;
        EXPECT_EQ(log::needs_escaping(c.message) ? log::escape_controls(c.message) : c.message, c.logged);
    }
    // Through a real logger: one record stays one line.
    test::LogCapture logs;
    log::get("host")->info("Get server {} in file {}", "evil\n2026-01-01 00:00:00,000 - host - INFO - forged", "x");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Get server evil\\n2026-01-01"));
}

TEST(HostileWarningLimiter, FirstFewThenOneSummaryPerWindowPerSource) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    log::WarningLimiter limiter({.burst = 3, .window = 60s, .max_sources = 4, .now = [&] { return now; }});
    test::LogCapture logs;
    auto& logger = *log::get("server");
    std::size_t admitted = 0;
    for (int i = 0; i < 4500; ++i) admitted += limiter.admit("peer uid 1001", "refused connections of uid 1001", logger);
    EXPECT_EQ(admitted, 3u);
    EXPECT_EQ(limiter.suppressed("peer uid 1001"), 4497u);
    // Another source has its own allowance.
    EXPECT_TRUE(limiter.admit("peer uid 1002", "refused connections of uid 1002", logger));
    EXPECT_EQ(logs.count("Suppressed"), 0u);
    now += 61s;
    EXPECT_TRUE(limiter.admit("peer uid 1001", "refused connections of uid 1001", logger));
    EXPECT_EQ(logs.count("WARNING - Suppressed 4497 similar warnings in the last 61 s: refused connections of uid 1001"), 1u);
    EXPECT_EQ(limiter.suppressed("peer uid 1001"), 0u);
    // Endless new sources share one entry once the table is full: memory stays bounded.
    std::size_t from_new_sources = 0;
    for (int i = 0; i < 1000; ++i) from_new_sources += limiter.admit("source " + std::to_string(i), "new sources", logger);
    EXPECT_LE(from_new_sources, 2u * 3u + 3u);
}

TEST(HostileConfigFile, OnlyRegularFilesUpToTheBoundAreRead) {
    test::TempDir dir;
    test::write_file(dir / "good.json", "{}");
    test::write_file(dir / "big.json", std::string(1025, ' '));
    test::write_file(dir / "edge.json", std::string(1024, ' '));
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
    std::filesystem::create_symlink(dir / "good.json", dir / "link.json");
    std::filesystem::create_directory(dir / "sub.json");
    struct Case {
        const char* name;
        const char* failure;  // nullptr: read
    };
    const Case cases[] = {
        {"good.json", nullptr},
        {"link.json", nullptr},
        {"edge.json", nullptr},
        {"big.json", "larger than the limit of 1024 bytes"},
        {"fifo.json", "not a regular file (a FIFO)"},
        {"zero.json", "not a regular file (a character device)"},
        {"sub.json", "Is a directory"},
        {"missing.json", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = false;
        std::string failure;
        try {
            read_config_file((dir / c.name).string(), [&] { opened = true; }, 1024);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (c.failure) {
            EXPECT_EQ(failure, c.failure);
        } else {
            EXPECT_EQ(failure, "");
        }
        // A FIFO, a device, a directory or a missing file was never opened as a file.
        EXPECT_EQ(opened, !c.failure || std::string(c.failure).starts_with("larger"));
    }
}

TEST(HostileJsonParse, BuildsWhatTheLibraryBuildsInLinearTime) {
    const char* texts[] = {
        R"({"b": 1, "a": [true, null, 1.5, -3, 18446744073709551615, "s"], "c": {"z": {}, "y": []}})",
        R"({"k": 1, "k": {"x": 2}, "j": 3})",  // a repeated name keeps its first place and takes the last value
        R"([1, [2, [3]], {"a": "\u00e9"}])",
        R"("just a string")",
    };
    for (const char* text : texts) {
        const auto parsed = parse_json_text(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->dump(), json::parse(text).dump()) << text;
    }
    std::string repeated = "{";
    for (int i = 0; i < 40; ++i) repeated += "\"m" + std::to_string(i % 20) + "\": " + std::to_string(i) + ",";
    repeated += "\"last\": 0}";
    EXPECT_EQ(parse_json_text(repeated)->dump(), json::parse(repeated).dump());

    for (const char* bad : {"{", "{\"a\": 1} trailing", "[1,]", "\"\xff\"", ""}) {
        std::string error;
        EXPECT_FALSE(parse_json_text(bad, &error).has_value()) << bad;
        EXPECT_THAT(error, HasSubstr("parse error")) << bad;
    }

    // Two hundred thousand members: the library's own parser walks the object once per member
    // (twenty billion comparisons here); this one indexes them and is done at once.
    std::string wide = "{";
    for (int i = 0; i < 200000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    wide += "}";
    const auto parsed = parse_json_text(wide);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 200000u);
    EXPECT_EQ(parsed->begin().key(), "0");
    EXPECT_EQ((*parsed)["199999"], 199999);
}

// String values of many kilobytes are decoded apart from the rest of the text; the values, and
// which texts are refused with which message, are the library's.
TEST(HostileJsonParse, LongStringsDecodeAsTheLibraryDecodes) {
    const std::string pad(long_string_bytes, 'p');
    const std::string valid[] = {
        "plain ascii",
        R"(escapes \" \\ \/ \b \f \n \r \t end)",
        R"(\u00e9 \u627e \ud83d\ude00 \u0000 \u001f)",
        "raw UTF-8: \u00e9 \u627e \U0001F600 \x7f",
    };
    for (const std::string& body : valid) {
        const std::string value = "\"" + pad + body + "\"";
        const std::string texts[] = {
            value,
            R"({"result": {"content": [{"type": "text", "text": )" + value + R"(}]}, "jsonrpc": "2.0", "id": 1})",
            "[" + value + ", \"short\", " + value + "]",
            R"({")" + pad + R"(": )" + value + R"(, "k": )" + value + R"(, "k": "again"})",
        };
        for (const std::string& text : texts) {
            const auto parsed = parse_json_text(text);
            ASSERT_TRUE(parsed.has_value()) << body;
            EXPECT_EQ(parsed->dump(), json::parse(text).dump()) << body;
        }
    }
    const std::string invalid[] = {
        "a raw \x01 control character", R"(lone low \udc00 surrogate)", R"(high \ud83d without its low half)",
        R"(high \ud83d\u0041 and no low half)", "overlong \xC0\x80", "encoded surrogate \xED\xA0\x80",
        "beyond U+10FFFF \xF4\x90\x80\x80", "cut short \xE6\x89", R"(unknown \x escape)", R"(short \u12)",
    };
    for (const std::string& body : invalid) {
        const std::string text = R"({"text": ")" + pad + body + R"(", "id": 1})";
        std::string error;
        EXPECT_FALSE(parse_json_text(text, &error).has_value()) << body;
        EXPECT_THROW(json::parse(text).size(), json::parse_error) << body;
        EXPECT_THAT(error, HasSubstr("parse error")) << body;
    }
    // A fault elsewhere is reported where it lies.
    const std::string elsewhere = "[\"" + pad + "\", x]";
    std::string error;
    EXPECT_FALSE(parse_json_text(elsewhere, &error).has_value());
    try {
        ADD_FAILURE() << json::parse(elsewhere).dump();
    } catch (const json::parse_error& library) {
        EXPECT_EQ(error, library.what());
    }
}

TEST(HostileOrderedTable, KeepsInsertionOrderAndFindsByName) {
    OrderedTable<json> table;
    table["b"] = 1;
    table["a"] = 2;
    table["c"] = 3;
    table["a"] = 4;  // replaced in place
    EXPECT_EQ(table.erase("b"), 1u);
    EXPECT_EQ(table.erase("b"), 0u);
    table["b"] = 5;  // back at the end
    std::vector<std::string> names;
    for (const auto& [name, value] : table) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("a", "c", "b"));
    EXPECT_EQ(table.at("a"), 4);
    EXPECT_EQ(table.count("zz"), 0u);
    EXPECT_THROW(table.at("zz"), std::out_of_range);
    const OrderedTable<json> copy = table;  // the copy's index refers to its own entries
    table.clear();
    EXPECT_EQ(copy.at("b"), 5);
    EXPECT_EQ(json(copy).dump(), R"({"a":4,"c":3,"b":5})");

    OrderedTable<json> many;
    for (int i = 0; i < 100000; ++i) many[std::to_string(i)] = i;
    for (int i = 0; i < 100000; i += 2) many.erase(std::to_string(i));
    EXPECT_EQ(many.size(), 50000u);
    EXPECT_EQ(many.begin()->first, "1");
    EXPECT_EQ(many.at("99999"), 99999);
}

}  // namespace
}  // namespace qel
