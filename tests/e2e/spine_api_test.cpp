// The HTTP API of the built service: shapes of answers and refusals, limits, peer checks.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "raw_connection.hpp"
#include "process_probe.hpp"
#include "service_process.hpp"
#include "wait.hpp"

namespace qel::test {
namespace {

// Runs requests against the built service and checks status, headers, body and the log lines that
// refusals leave. The fixture starts a new process before each test, so connection counts and log
// counts begin afresh and can be compared with exact numbers. Requests go through client() or,
// where a connection has to stay open without a request, through RawConnection. Tests that count
// log lines first wait for an expected line with wait_for_log, because log_count reads the log
// once and does not wait.
class SpineApi : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text(); }
    HttpClient client() const { return service.client(); }
    std::size_t log_count(const std::string& text) const {
        const auto log = service.log_text();
        std::size_t count = 0;
        // The search resumes one character after the last hit, which guarantees progress; it ends
        // when find returns npos.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    ServiceProcess service;
};

TEST_F(SpineApi, PingAnswersAndOtherPathsAndMethodsAreRefused) {
    const auto ping = client().get("/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"status":"success","message":"pong"})");
    EXPECT_EQ(ping.header("content-type"), "application/json");

    struct Case {
        const char* method;
        const char* path;
        long status;
        const char* body;
    };
    // The path is judged before the method: an unknown path is 404 for GET and POST alike, while a
    // known path with the wrong method is 405.
    const Case cases[] = {
        {"GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
        {"POST", "/nowhere", 404, R"({"detail":"Not Found"})"},
        {"POST", "/ping", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/list_servers", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/shutdown", 405, R"({"detail":"Method Not Allowed"})"},
        {"DELETE", "/call_tool", 405, R"({"detail":"Method Not Allowed"})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().request(c.method, c.path, "");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    }
}

TEST_F(SpineApi, EveryAgentRouteNamesAnUnknownAgentWith400) {
    // The bodies have the fields their routes need, so the refusal comes from the agent lookup and
    // not from validation. /query_server appears twice because server_names may be a string or a
    // list.
    const std::pair<const char*, const char*> routes[] = {
        {"/list_servers", R"({"agent_name": "nobody"})"},
        {"/query_server", R"({"agent_name": "nobody", "server_names": "a"})"},
        {"/query_server", R"({"agent_name": "nobody", "server_names": ["a", "b"]})"},
        {"/list_tools", R"({"agent_name": "nobody", "server_name": "a"})"},
        {"/call_tool", R"({"agent_name": "nobody", "tool_name": "a.b", "params": {}})"},
        {"/start_server", R"({"agent_name": "nobody", "server_name": "a"})"},
        {"/stop_server", R"({"agent_name": "nobody", "server_name": "a"})"},
        {"/sync_servers", R"({"agent_name": "nobody"})"},
    };
    for (const auto& [path, body] : routes) {
        const auto reply = client().post_json(path, std::string(body));
        EXPECT_EQ(reply.status, 400) << path;
        EXPECT_EQ(reply.body, R"({"detail":"Agent nobody not registered"})") << path;
    }
    EXPECT_TRUE(service.wait_for_log("server - WARNING - Error syncing servers: Agent nobody not registered"));
    // One warning per request, so the eight entries, with /query_server counted twice, must give
    // eight lines.
    EXPECT_EQ(log_count("server - WARNING - Agent not found: nobody"), std::size(routes));
}

TEST_F(SpineApi, BodiesThatFailValidationAre422WithALocatedProblemList) {
    struct Case {
        const char* name;
        const char* path;
        Headers headers;
        std::string body;
        long status;
    };
    // The rows with 400 got through validation and failed only because agent x is unknown, which
    // proves that their bodies were read as JSON. The plain text row sends the same body and gets
    // 422, so there the content type alone decides.
    const Case cases[] = {
        {"empty object", "/list_servers", {{"Content-Type", "application/json"}}, "{}", 422},
        {"number for a name", "/list_servers", {{"Content-Type", "application/json"}}, R"({"agent_name": 1})", 422},
        {"array for params", "/call_tool", {{"Content-Type", "application/json"}},
         R"({"agent_name": "x", "tool_name": "a.b", "params": []})", 422},
        {"not JSON", "/list_servers", {{"Content-Type", "application/json"}}, "agent_name=x", 422},
        {"plain text type", "/list_servers", {{"Content-Type", "text/plain"}}, R"({"agent_name": "x"})", 422},
        {"no content type is JSON", "/list_servers", {{"Content-Type", ""}}, R"({"agent_name": "x"})", 400},
        {"+json type is JSON", "/list_servers", {{"Content-Type", "application/merge-patch+json"}},
         R"({"agent_name": "x"})", 400},
        {"deep nesting", "/call_tool", {{"Content-Type", "application/json"}}, std::string(100000, '['), 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client().request("POST", c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An unknown agent is reported with a string in detail, so the list checks below apply to
        // 422 alone.
        if (c.status != 422) continue;
        const auto detail = reply.json_body().at("detail");
        ASSERT_TRUE(detail.is_array());
        ASSERT_FALSE(detail.empty());
        for (const auto& problem : detail) {
            EXPECT_EQ(problem.at("loc").at(0), "body");
            EXPECT_TRUE(problem.at("msg").is_string());
            EXPECT_TRUE(problem.at("type").is_string());
        }
    }
    // The process must have survived the body of 100000 unclosed brackets, which a parser with
    // unbounded recursion might not.
    EXPECT_EQ(client().get("/ping").status, 200);
}

TEST_F(SpineApi, BodiesAboveEightMebibytesAre413) {
    const std::size_t limit = 8u * 1024 * 1024;
    // A valid request of exactly the limit passes the size check (and is then refused as unknown).
    std::string at_limit = R"({"agent_name": "nobody", "pad": ")";
    // The 2 leaves room for the closing quote and brace. The opening text has 33 bytes, so 8388608
    // - 33 - 2 = 8388573 fill characters bring the body to exactly the limit.
    at_limit += std::string(limit - at_limit.size() - 2, 'p') + "\"}";
    ASSERT_EQ(at_limit.size(), limit);
    EXPECT_EQ(client().post_json("/list_servers", at_limit).status, 400);

    // One byte too many. Blanks alone are not valid JSON, so 413 instead of 422 also shows that
    // the size is checked before the content.
    const auto over = client().post_json("/list_servers", std::string(limit + 1, ' '));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"detail":"Request body too large"})");
    EXPECT_TRUE(service.wait_for_log("exceeds the limit of 8388608 bytes"));
    // A single refusal in the log confirms that the body of exactly the limit was not counted as
    // too large.
    EXPECT_EQ(log_count("server - WARNING - Refused request from 127.0.0.1:"), 1u);
}

TEST_F(SpineApi, ForeignHostOrOriginIs403) {
    struct Case {
        Headers headers;
        long status;
    };
    // The host name decides and the port does not: the service's own port does not help a foreign
    // host, and an origin on localhost passes with port 5173. Browsers send the origin null for
    // pages without a usable origin, and it is refused like a foreign one.
    const Case cases[] = {
        {{{"Host", "evil.example"}}, 403},
        {{{"Host", "evil.example:" + std::to_string(service.port())}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Host", "localhost:" + std::to_string(service.port())}, {"Origin", "http://localhost:5173"}}, 200},
        {{{"Host", "[::1]"}}, 200},
    };
    for (const auto& c : cases) {
        const auto reply = client().get("/ping", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
        if (c.status == 403) {
            EXPECT_EQ(reply.body, R"({"detail":"Forbidden"})");
        }
    }
    EXPECT_TRUE(service.wait_for_log("Origin null is not a loopback origin"));
    // The four rows with 403 leave one line each, and the two accepted rows leave none.
    EXPECT_EQ(log_count("server - WARNING - Refused request"), 4u);
}

// Closed as soon as it is accepted, without an answer (see hostile_neighbours_test.cpp for a flood).
TEST_F(SpineApi, APeerOfAnotherUserIsClosedAtOnce) {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and curl to act as another user";
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/ping";
    // The -w option makes curl print the status after a line break, and curl reports 000 when no
    // HTTP response arrived. The expected output is therefore an empty body followed by 000. With
    // --noproxy a proxy set in the environment cannot answer in place of the service.
    const auto output = output_of("setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s --noproxy '*' -w "
                                  "'\\n%{http_code}' " + url);
    EXPECT_EQ(output, "\n000");
    EXPECT_TRUE(service.wait_for_log("its socket belongs to uid 65534"));
    EXPECT_EQ(log_count("server - WARNING - Refused connection from 127.0.0.1:"), 1u);
    // Root and the service's own user are served.
    EXPECT_EQ(client().get("/ping").status, 200);
}

TEST_F(SpineApi, AnswersBusyWhileThirtyTwoConnectionsAreOpen) {
    std::vector<RawConnection> idle;
    // These connections send nothing, so being open is enough to take up a place. The vector keeps
    // them open until one is removed.
    for (int index = 0; index < 31; ++index) {
        idle.emplace_back(service.port());
        ASSERT_TRUE(idle.back().connected());
    }
    // The request's own connection is the 32nd.
    const auto busy = client().get("/ping");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Service Unavailable");
    // Unlike the other refusals, this one is plain text and not a JSON detail; the prefix match
    // leaves room for a charset after the type.
    EXPECT_EQ(busy.header("content-type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(busy.header("connection"), "close");

    idle.pop_back();
    // The service may notice the closed connection a little later, so the request is repeated
    // until a place is free.
    EXPECT_TRUE(eventually([&] { return client().get("/ping").status == 200; }));
}

}  // namespace
}  // namespace qel::test
