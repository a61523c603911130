// Servers that cannot start: a server whose connect failed is not tried again on every request,
// until the user or the configuration asks for it.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ServerLifecycle : public ::testing::Test {
   protected:
    void SetUp() override {
        agent.set_third_party("1");
        fs::create_directories(agent.scratch(""));
    }
    void TearDown() override {
        for (pid_t pid : live_descendants(agent.service.pid())) ::kill(pid, SIGKILL);
    }

    // A server that notes each start in a file, reads the initialize request, says why it gives
    // up, and exits.
    json failing_entry(const std::string& extra_arg = "") {
        const fs::path script = agent.scratch("failing.sh");
        write_file(script, "#!/bin/sh\necho started >> " + starts_file().string() +
                               "\nread -r request\necho 'cannot reach the registry' >&2\nexit 1\n");
        json args = json::array({script.string()});
        if (!extra_arg.empty()) args.push_back(extra_arg);
        return json{{"command", "/bin/sh"}, {"args", std::move(args)}};
    }
    fs::path starts_file() const { return agent.scratch("starts"); }
    std::size_t starts() const {
        const std::string text = read_file(starts_file());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The error of the server's entry in a query of all servers ("" when it has none).
    std::string query_error(const std::string& server) {
        const HttpResult reply = agent.query("");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const json body = reply.json_body();
        for (const auto& entry : body["servers"])
            if (entry["name"] == server) return entry.value("error", "");
        ADD_FAILURE() << server << " is not listed: " << reply.body;
        return "";
    }

    AgentService agent;
};

// Each request after a failed connect answers with that failure at once; a start, a stop and a
// sync that changes the server each let the next request try again.
TEST_F(ServerLifecycle, AFailedConnectIsRememberedUntilAStartAStopOrAChange) {
    agent.write_config("servers", {{"broken", failing_entry()}});
    ASSERT_TRUE(agent.start());

    const std::string first = query_error("broken");
    EXPECT_THAT(first, HasSubstr("exited with status 1"));
    EXPECT_THAT(first, HasSubstr("cannot reach the registry"));
    EXPECT_THAT(first, Not(HasSubstr(" ago")));
    EXPECT_EQ(starts(), 1u);

    // Remembered: the same failure, with its age, and no new start, for every kind of request.
    const std::string again = query_error("broken");
    EXPECT_THAT(again, HasSubstr(first + " (seen "));
    EXPECT_THAT(again, HasSubstr(" s ago; tried again in "));
    for (const HttpResult& reply : {agent.call("broken.anything"), agent.list_tools("broken")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_THAT(reply.json_body()["detail"].get<std::string>(), HasSubstr(first + " (seen "));
    }
    EXPECT_EQ(starts(), 1u);

    // Each step lets the server be tried again: by the step itself (a start, whose failure the
    // next query then answers from memory) or by the next query.
    struct Step {
        const char* name;
        std::function<void()> action;
        bool tries_itself;
    };
    const Step steps[] = {
        {"start", [&] { EXPECT_FALSE(agent.start_server("broken").json_body()["success"].get<bool>()); }, true},
        {"stop",
         [&] {
             EXPECT_EQ(compact(agent.stop_server("broken")),
                       compact(R"({"success": true, "message": "Server is not running."})"));
         },
         false},
        {"changed by a sync",
         [&] {
             agent.write_config("servers", {{"broken", failing_entry("--changed")}});
             EXPECT_EQ(agent.sync().json_body()["summary"]["changed"], 1);
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = starts();
        step.action();
        const std::string after = query_error("broken");
        EXPECT_EQ(starts(), before + 1);
        if (step.tries_itself)
            EXPECT_THAT(after, HasSubstr(" s ago"));
        else
            EXPECT_THAT(after, Not(HasSubstr(" ago")));
    }
}

}  // namespace
}  // namespace qel::test
