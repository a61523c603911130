// A query of several servers that are not running yet connects them side by side, each under its
// own lock, and answers in the order of the names; a server that fails fails only its own entry.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files.hpp"
#include "handle/agenthandle.hpp"
#include "run_loop.hpp"
#include "service_process.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server that starts only once `count` servers have begun to start: one after another, the
// first would wait for ever (until the connect limit); side by side, all come up.
json barrier_entry(const fs::path& barrier, const std::string& name, int count) {
    const std::string script =
        "touch \"$0/$1\"; while [ \"$(ls \"$0\" | wc -l)\" -lt " + std::to_string(count) +
        " ]; do sleep 0.05; done; exec node \"$2\" --tag \"$1\"";
    return {{"command", "sh"},
            {"args", json::array({"-c", script, barrier.string(), name, (test::peers_dir() / "agent-tools.mjs").string()})}};
}

TEST(AgentQuery, ServersNotYetRunningConnectSideBySideAndAnswerInOrder) {
    test::TempDir dir;
    const fs::path barrier = dir / "barrier";
    fs::create_directories(barrier);
    json servers = json::object();
    // Names out of alphabetical order, a broken one among them: the answer follows the request.
    servers["zeta"] = barrier_entry(barrier, "zeta", 2);
    servers["alpha"] = barrier_entry(barrier, "alpha", 2);
    servers["broken"] = {{"command", "qel-no-such-command"}};
    test::write_file(dir / "config" / "servers.json", json{{"mcpServers", servers}}.dump());

    asio::io_context context;
    AgentHandle agent(context.get_executor());
    agent.load_servers(ConfigDirs((dir / "config").string()));
    const auto answer =
        test::run_until_done(context, agent.query_server(std::vector<std::string>{"zeta", "broken", "alpha"}), 120s);
    ASSERT_TRUE(answer.has_value());
    json document = *answer;  // (not const: a missing member reads as null)
    ASSERT_EQ(document["servers"].size(), 3u) << answer->dump();
    EXPECT_EQ(document["servers"][0]["name"], "zeta");
    EXPECT_FALSE(document["servers"][0]["tools"].empty()) << answer->dump();
    EXPECT_EQ(document["servers"][1]["name"], "broken");
    EXPECT_TRUE(document["servers"][1].contains("error")) << answer->dump();
    EXPECT_EQ(document["servers"][2]["name"], "alpha");
    EXPECT_FALSE(document["servers"][2]["tools"].empty()) << answer->dump();
    EXPECT_TRUE(test::run_until_done(context, agent.cleanup(), 30s));
}

}  // namespace
}  // namespace qel
