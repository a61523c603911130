// The default agent: the "ThirdPartyMcp" gate, its directories and the built-in server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Where the service starts its built-in server from; installed or not, depending on the machine.
constexpr const char* kBuiltinCommand = "/usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers";

TEST(DefaultAgent, SettingDecidesWhetherConfiguredServersAreAdmitted) {
    struct Case {
        const char* name;
        std::function<void(AgentService&)> settings;
        bool admitted;
    };
    const auto value = [](const char* sql) { return [sql](AgentService& agent) { agent.set_third_party(sql); }; };
    const Case cases[] = {
        {"no settings database", [](AgentService&) {}, false},
        {"0", value("0"), false},
        {"1", value("1"), true},
        {"-1", value("-1"), true},
        {"text 1 with spaces", value("' 1 '"), true},
        {"text true", value("'true'"), false},
        {"0.5", value("0.5"), false},
        {"1.5", value("1.5"), true},
        {"no config table",
         [](AgentService& agent) {
             fs::create_directories(agent.settings_db().parent_path());
             sqlite3* db = nullptr;
             sqlite3_open(agent.settings_db().c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other (name TEXT, value)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         false},
        {"empty file", [](AgentService& agent) { write_file(agent.settings_db(), ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentService agent;
        c.settings(agent);
        agent.write_config("tools", {{"alpha", agent_tools_entry("a", agent.scratch("alpha.pid"))}});
        ASSERT_TRUE(agent.start());
        EXPECT_EQ(compact(agent.list_servers()),
                  compact(c.admitted ? R"({"servers": ["alpha", "qel-mcp"]})" : R"({"servers": ["qel-mcp"]})"));
        EXPECT_EQ(agent.log_count(" - agent.default - INFO - allow third party mcp server."), c.admitted ? 1u : 0u);
        EXPECT_EQ(agent.log_count(" - agent.default - WARNING - disagree third party mcp server."), c.admitted ? 0u : 1u);
        // Not admitted means not even scanned.
        EXPECT_EQ(agent.log_count("Scanning for server configs in: "), c.admitted ? 2u : 0u);
    }
}

TEST(DefaultAgent, AllowedWithBothDirectoriesMissing) {
    AgentService agent;
    agent.set_third_party("1");
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["qel-mcp"]})"));
    EXPECT_EQ(agent.log_count("Config directory /usr/share/qel-ai-agent/default-agent/mcp-servers not found, skipping"), 1u);
    EXPECT_EQ(agent.log_count("Config directory " + agent.user_config_dir().string() + " not found, skipping"), 1u);
}

TEST(DefaultAgent, BuiltInServerTakesTheConfiguredOnesPlace) {
    AgentService agent;
    agent.set_third_party("1");
    const fs::path impostor_pid = agent.scratch("impostor.pid");
    agent.write_config("tools", {{"first", agent_tools_entry("f", agent.scratch("first.pid"))},
                                 {"qel-mcp", agent_tools_entry("impostor", impostor_pid)},
                                 {"zeta", agent_tools_entry("z", agent.scratch("zeta.pid"))}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(agent.list_servers()), compact(R"({"servers": ["first", "qel-mcp", "zeta"]})"));
    EXPECT_EQ(agent.log_count("Get server qel-mcp in file tools"), 1u);

    // The built-in entry is used, whether its program is installed here or not, and the configured
    // program never runs.
    const HttpResult started = agent.start_server("qel-mcp");
    EXPECT_EQ(agent.log_count("Connecting to MCP server: qel-mcp"), 1u);
    if (fs::exists(kBuiltinCommand)) {
        EXPECT_EQ(started.json_body()["success"], true) << started.body;
        const json listed = agent.list_tools("qel-mcp").json_body();
        std::vector<std::string> tools;
        for (const auto& tool : listed["tools"]) tools.push_back(tool["name"].get<std::string>());
        EXPECT_THAT(tools, Contains("qel-mcp.get_current_time"));
        EXPECT_THAT(tools, Not(Contains("qel-mcp.whoami")));
    } else {
        EXPECT_EQ(started.json_body()["success"], false) << started.body;
        EXPECT_THAT(started.body, HasSubstr(std::string("Failed to start process \\\"") + kBuiltinCommand));
    }
    EXPECT_FALSE(fs::exists(impostor_pid));
}

}  // namespace
}  // namespace qel::test
