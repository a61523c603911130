// Function names that every model API accepts, built from server and tool names.
#include <set>

#include <gtest/gtest.h>

#include "agent/function_names.hpp"

namespace qel {
namespace {

const std::string long_server(40, 's');
const std::string long_tool = "read_" + std::string(70, 'x');

// The hashes are written out: a name must stay the same across restarts and builds.
TEST(SafeFunctionName, KeepsWhatFitsAndHashesTheRest) {
    struct Case {
        std::string server;
        std::string tool;
        std::string expected;
    };
    const Case cases[] = {
        {"alpha", "echo", "alpha__echo"},
        {"everything", "get-tiny-image", "everything__get-tiny-image"},
        {"alpha", "_private", "alpha___private"},
        {"files_v2", "read", "files_v2__read"},
        {"files.v2", "read", "files_v2_0a16c8bf__read"},
        {"alpha", "T_U", "alpha__T_U"},
        {"alpha", "T.U", "alpha__T_U_8d4c83df"},
        {"a__b", "t", "a_b_7f0125c3__t"},
        {"a_", "t", "a_bdd9438e__t"},
        {"搜索", "查找.文件", "82a900b1__3ba2dad8"},
        {long_server, "t", std::string(23, 's') + "_a187b984__t"},
        {"alpha", long_tool, "alpha__read_" + std::string(43, 'x') + "_730e1d46"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.tool);
        const std::string name = safe_function_name(c.server, c.tool);
        EXPECT_EQ(name, c.expected);
        EXPECT_TRUE(is_safe_function_name(name));
        EXPECT_EQ(server_part_of_safe_name(name), safe_server_part(c.server));
    }
}

TEST(SafeFunctionName, NamesThatWouldMeetStayApart) {
    const std::pair<std::string, std::string> tools[] = {
        {"files.v2", "read"},     {"files_v2", "read"},      {"files-v2", "read"},   {"files v2", "read"},
        {"alpha", "T.U"},         {"alpha", "T_U"},          {"alpha", "T U"},       {"alpha", "T__U"},
        {"alpha.T", "U"},         {"alpha_T", "U"},          {"alpha", long_tool},   {"alpha", long_tool + "2"},
        {long_server, "t"},       {long_server + "2", "t"},  {"a", "__b"},           {"a_", "_b"},
        {"ü", "t"},               {"ö", "t"},                {"", "t"},              {"alpha", ""},
    };
    std::set<std::string> seen;
    for (const auto& [server, tool] : tools) {
        const std::string name = safe_function_name(server, tool);
        EXPECT_TRUE(is_safe_function_name(name)) << name;
        EXPECT_TRUE(seen.insert(name).second) << server << " / " << tool << " gives " << name << " again";
    }
}

TEST(SafeFunctionName, OnlyNamesOfThatShapeHaveAServerPart) {
    EXPECT_EQ(server_part_of_safe_name("alpha__echo"), "alpha");
    EXPECT_EQ(server_part_of_safe_name("alpha___private"), "alpha");
    EXPECT_EQ(server_part_of_safe_name("alpha.echo"), std::nullopt);
    EXPECT_EQ(server_part_of_safe_name("alpha.my__tool"), std::nullopt);
    EXPECT_EQ(server_part_of_safe_name("alphaecho"), std::nullopt);
    EXPECT_EQ(server_part_of_safe_name("__echo"), std::nullopt);
    EXPECT_FALSE(is_safe_function_name(std::string(65, 'a')));
    EXPECT_FALSE(is_safe_function_name("a.b"));
    EXPECT_FALSE(is_safe_function_name(""));
}

}  // namespace
}  // namespace qel
