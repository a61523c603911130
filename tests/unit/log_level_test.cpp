/*
 * Checks how a level name given as text becomes an spdlog level together with the name to report,
 * and where the log directory sits below a given home directory.
 */
#include <gtest/gtest.h>

#include "platform/log/log_setup.hpp"

namespace qel::log {
namespace {

using spdlog::level::level_enum;

TEST(LogLevel, NamesSelectLevelsAndAreReportedInUpperCase) {
    struct Case {
        const char* text;
        level_enum level;
        const char* reported;
    };
    // Text that is not a known name, such as the empty string, a name with a leading space or a
    // number, falls back to info, yet the reported name is still the given text in upper case:
    // "verbose" selects info and reports VERBOSE.
    const Case cases[] = {
        {"DEBUG", level_enum::debug, "DEBUG"},
        {"debug", level_enum::debug, "DEBUG"},
        {"Info", level_enum::info, "INFO"},
        {"WARNING", level_enum::warn, "WARNING"},
        {"warn", level_enum::warn, "WARN"},
        {"error", level_enum::err, "ERROR"},
        {"CRITICAL", level_enum::critical, "CRITICAL"},
        {"fatal", level_enum::critical, "FATAL"},
        {"notset", level_enum::trace, "NOTSET"},
        {"verbose", level_enum::info, "VERBOSE"},
        {"", level_enum::info, ""},
        {" debug", level_enum::info, " DEBUG"},
        {"10", level_enum::info, "10"},
    };
    for (const auto& c : cases) {
        const auto choice = parse_level(c.text);
        EXPECT_EQ(choice.level, c.level) << '"' << c.text << '"';
        EXPECT_EQ(choice.name, c.reported) << '"' << c.text << '"';
    }
}

TEST(LogLevel, LogDirectoryLivesUnderTheHomeCache) {
    EXPECT_EQ(log_directory("/home/u"), std::filesystem::path("/home/u/.cache/quivon/qel-ai-agent"));
}

}  // namespace
}  // namespace qel::log
