#include <gtest/gtest.h>

#include "platform/log/log_setup.hpp"
#include "platform/proc/environment.hpp"

namespace qel {
namespace {

TEST(ComposePath, DefaultsOnlyForAbsentVariablesAndNoEmptyEntries) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt uv, node, path;
        std::string expected;
    };
    const Case cases[] = {
        {"/a", "/b", "/usr/bin", "/a:/b:/usr/bin"},
        {std::nullopt, std::nullopt, "/usr/bin",
         "/usr/lib/qel-ai-agent/uv:/usr/lib/qel-ai-agent/node/bin:/usr/bin"},
        // An empty entry would search the working directory: none is ever composed.
        {std::nullopt, std::nullopt, std::nullopt, "/usr/lib/qel-ai-agent/uv:/usr/lib/qel-ai-agent/node/bin"},
        {"", "/b", "/usr/bin", "/b:/usr/bin"},
        {"/a", "", "/usr/bin", "/a:/usr/bin"},
        {"/a", "/b", "", "/a:/b"},
        {"/a", "/b", ":/usr/bin::/bin:", "/a:/b:/usr/bin:/bin"},
        {"", "", "", ""},
        {"/a:", ":/b", std::nullopt, "/a:/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_path(c.uv, c.node, c.path), c.expected);
}

TEST(EnvironmentNames, ListsNamesWithoutValues) {
    ::setenv("QEL_TEST_SECRET", "s3cr3t-value", 1);
    const auto names = environment_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "QEL_TEST_SECRET"), names.end());
    for (const auto& name : names) EXPECT_EQ(name.find("s3cr3t"), std::string::npos);
    ::unsetenv("QEL_TEST_SECRET");
}

// Every per-user path (log, configuration, settings) hangs off this one answer: an empty HOME
// once put the log under the working directory while the rest came from the password database.
TEST(HomeDirectory, FollowsHomeAndOtherwiseThePasswordDatabase) {
    const auto saved = environment_value("HOME");
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_directory(), std::filesystem::path("/somewhere/else"));
    ::unsetenv("HOME");
    const auto from_database = home_directory();
    EXPECT_TRUE(from_database.is_absolute()) << from_database;
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_directory(), from_database);
    EXPECT_EQ(log::log_directory(home_directory()), from_database / ".cache/quivon/qel-ai-agent");
    if (saved) ::setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace qel
