// Hostile remote servers and requests: what a server sends before it answers initialize, JSON
// objects of many members from a server or in a request body, and secrets in a server's URL.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `request` while pinging the service; the pings that did not get their answer in time.
template <class F>
std::pair<HttpResult, std::size_t> while_pinging(AgentService& agent, F request) {
    auto running = std::async(std::launch::async, std::move(request));
    HttpClient probe = agent.service.client();
    probe.timeout = 2s;  // the stalls this guards against were many seconds long
    std::size_t slow = 0;
    while (running.wait_for(20ms) != std::future_status::ready)
        if (probe.get("/ping").status != 200) ++slow;
    return {running.get(), slow};
}

struct HostileRemoteCase {
    const char* name;
    const char* mode;  // of tests/peers/hostile-http-server.mjs
    int status;
    const char* detail;  // in the body of the answer
};

void PrintTo(const HostileRemoteCase& c, std::ostream* out) { *out << c.name; }

class HostileRemote : public ::testing::TestWithParam<HostileRemoteCase> {};

// An entry without "type", so that the server is probed first; the service keeps answering
// others meanwhile, and the call ends at once with the server's own fault.
TEST_P(HostileRemote, ServerFaultsStayWithTheCall) {
    const HostileRemoteCase& c = GetParam();
    NodePeer peer("hostile-http-server.mjs", {c.mode});
    const auto port = peer.read_line();
    ASSERT_TRUE(port);
    AgentService agent;
    agent.set_third_party("1");
    agent.write_config("remote", {{"remote", {{"url", "http://127.0.0.1:" + *port + "/mcp"}}}});
    ASSERT_TRUE(agent.start());
    const auto [answer, slow] = while_pinging(agent, [&] { return agent.call("remote.echo", {{"text", "hallo"}}); });
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    EXPECT_THAT(answer.body.substr(0, 1000), HasSubstr(c.detail));
    EXPECT_EQ(slow, 0u) << "pings without an answer";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileRemote,
    ::testing::Values(
        HostileRemoteCase{"FloodBeforeInitialize", "flood-before-initialize", 500,
                          "sent more than 1048576 bytes before the initialize response"},
        HostileRemoteCase{"WideInitializeResult", "wide-initialize", 200, R"("result":"hallo")"},
        HostileRemoteCase{"WideBatchAnswer", "wide-batch", 200, R"("result":"hallo")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileRequests, ABodyOfManyMembersIsReadWithoutStallingTheService) {
    AgentService agent;
    ASSERT_TRUE(agent.start());
    std::string body = R"({"agent_name": "default-agent")";
    for (int i = 0; i < 200000; ++i) body += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    body += "}";
    const auto [answer, slow] =
        while_pinging(agent, [&] { return agent.service.client().post_json("/list_servers", body); });
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(slow, 0u) << "pings without an answer";
    // A fault in such a body is still placed exactly.
    const HttpResult broken = agent.service.client().post_json("/list_servers", body.substr(0, body.size() - 1) + ",}");
    EXPECT_EQ(broken.status, 422);
    EXPECT_EQ(broken.json_body()["detail"][0]["loc"], json::array({"body", body.size() + 1}))
        << broken.body.substr(0, 300);
}

// User information in a URL is sent as Basic credentials; neither it nor the values of the
// query reach the log or an answer.
TEST(RemoteSecrets, UserInfoIsSentAsBasicCredentialsAndSecretsAreMasked) {
    NodePeer peer("hostile-http-server.mjs", {"basic-auth"});
    const auto port = peer.read_line();
    ASSERT_TRUE(port);
    const std::string url = "http://user:s3cr3t@127.0.0.1:" + *port + "/mcp?key=K3Y-value&team=desk";
    AgentService agent;
    agent.set_third_party("1");
    agent.write_config("remote", {{"remote", {{"url", url}}},
                                  {"both", {{"url", url}, {"headers", {{"Authorization", "Bearer x"}}}}},
                                  {"wrong", {{"url", "http://user:wrong@127.0.0.1:" + *port + "/mcp?key=K3Y-value"},
                                             {"type", "http"}}}});
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(agent.call("remote.echo", {{"text", "geheim"}})),
              compact(R"({"tool": "remote.echo", "isError": false, "result": "geheim"})"));
    EXPECT_EQ(peer.read_line(), "auth Basic dXNlcjpzM2NyM3Q=");
    EXPECT_EQ(peer.read_line(), "query ?key=K3Y-value&team=desk");

    const HttpResult both = agent.call("both.echo", {{"text", "x"}});
    EXPECT_EQ(both.status, 500);
    EXPECT_THAT(both.body, HasSubstr("also sets an Authorization header"));
    const HttpResult wrong = agent.call("wrong.echo", {{"text", "x"}});
    EXPECT_EQ(wrong.status, 500);
    const HttpResult listed = agent.query("");
    for (const HttpResult* answer : {&both, &wrong, &listed}) {
        EXPECT_THAT(answer->body, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(answer->body, Not(HasSubstr("K3Y-value")));
    }
    EXPECT_THAT(wrong.body, HasSubstr("http://127.0.0.1:" + *port + "/mcp?key=*** answered HTTP 401"));
    EXPECT_EQ(agent.log_count("s3cr3t"), 0u);
    EXPECT_EQ(agent.log_count("K3Y-value"), 0u);
    EXPECT_EQ(agent.log_count("Using Streamable HTTP transport with URL: http://***@127.0.0.1:" + *port +
                              "/mcp?key=***&team=***"),
              1u);
}

}  // namespace
}  // namespace qel::test
