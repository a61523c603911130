// The routes of HttpService, dispatched without sockets, against a scripted agent.
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.hpp"
#include "handle/http_handler.hpp"
#include "handle/tool_result.hpp"
#include "log_capture.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

using http::Request;
using http::Response;
using http::Verb;

// Answers every operation with `answer` (or throws `failure`) and records what it was asked.
class ScriptedAgent final : public AgentApi {
   public:
    // The keys are out of alphabetical order and one value holds non-ASCII text, so an answer with
    // sorted keys or escaped characters would differ from what the tests expect.
    json answer = json::parse(R"({"zeta": 1, "alpha": "é ✓", "list": [true]})");
    std::string failure;  // non-empty: every operation throws this message
    bool hold_calls = false;  // call_tool waits until cancelled
    // Filled by reply() in call order. cleanup() adds nothing here.
    std::vector<std::string> calls;
    // Not owned. Several agents can share one vector, which then shows the order of their
    // cleanups; while it is null, cleanup() records nothing.
    std::vector<std::string>* cleanup_log = nullptr;
    std::string name;

    awaitable<json> get_servers() override { co_return reply("get_servers"); }
    awaitable<json> query_server(ServerNames names) override {
        std::string shown;
        if (auto* one = std::get_if<std::string>(&names)) shown = "text " + *one;
        else for (const auto& each : std::get<std::vector<std::string>>(names)) shown += "[" + each + "]";
        co_return reply("query_server " + shown);
    }
    awaitable<json> get_tools(std::string server) override { co_return reply("get_tools " + server); }
    awaitable<json> call_tool(std::string tool, json params) override {
        if (hold_calls) {
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(use_awaitable);
        }
        co_return reply("call_tool " + tool + " " + params.dump());
    }
    awaitable<json> start_server(std::string server) override { co_return reply("start_server " + server); }
    awaitable<json> stop_server(std::string server) override { co_return reply("stop_server " + server); }
    awaitable<json> sync_servers(std::vector<std::string> dirs) override {
        std::string shown;
        for (const auto& dir : dirs) shown += "[" + dir + "]";
        co_return reply("sync_servers " + shown);
    }
    std::vector<std::string> server_config_dir() override { return {"/etc/a", "/home/b"}; }
    awaitable<json> query_server_in(ServerNames names, FunctionFormat format) override {
        calls.push_back("query_server_in" + shown(format));
        return query_server(std::move(names));
    }
    awaitable<json> get_tools_in(std::string server, FunctionFormat format) override {
        calls.push_back("get_tools_in" + shown(format));
        return get_tools(std::move(server));
    }
    awaitable<json> call_tool_with(std::string tool, json params, CallOptions options) override {
        calls.push_back(options.full_result ? "call_tool_with full" : "call_tool_with");
        return call_tool(std::move(tool), std::move(params));
    }
    awaitable<void> cleanup() override {
        if (cleanup_log) cleanup_log->push_back(name);
        if (!failure.empty()) throw std::runtime_error(failure);
        co_return;
    }

   private:
    static std::string shown(FunctionFormat format) {
        return std::string(format.full_schema ? " full" : "") + (format.safe_names ? " safe" : "");
    }
    json reply(std::string call) {
        calls.push_back(std::move(call));
        if (!failure.empty()) throw std::runtime_error(failure);
        return answer;
    }
};

Request post_request(const std::string& path, const std::string& body) {
    Request request{Verb::post, path, 11};
    request.set(http::bhttp::field::content_type, "application/json");
    request.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();
    return request;
}

// Runs one request to its end on an io_context of its own, so no pending work carries over from
// one call to the next. If the run yields no response, a default-constructed one is returned.
Response dispatch(HttpService& service, const Request& request) {
    asio::io_context context;
    auto response = test::run_until_done(context, service.app.dispatch(request));
    return response.value_or(Response{});
}

// One row serves three tests: the normal answer, the unknown agent and the failing agent. The two
// failure prefixes are separate because the wording can differ within a route, as in "Error list
// tools: " for the lookup and "Error listing tools: " for the work.
struct Route {
    const char* path;
    const char* body;
    const char* call;              // what the agent was asked
    const char* arrival;           // arrival line, up to " (Thread ID"
    const char* lookup_failure;    // prefix of the warning when the agent is unknown
    const char* work_failure;      // prefix of the error when the agent fails
};

// A new row must name its agent "A", and that must be the first "A" in quotes in the body, because
// the unknown-agent test replaces the first match. The params of /call_tool are given as b before
// a to show that their order survives both in the call and in the log.
const Route routes[] = {
    {"/list_servers", R"({"agent_name": "A"})", "get_servers", "Getting servers for agent: A", "Error getting servers: ",
     "Error getting servers: "},
    {"/query_server", R"({"agent_name": "A", "server_names": "s1"})", "query_server text s1",
     "Querying servers for agent: A, servers: s1", "Error querying servers: ", "Error querying servers: "},
    {"/query_server", R"({"agent_name": "A", "server_names": ["s1", "s2"]})", "query_server [s1][s2]",
     "Querying servers for agent: A, servers: ['s1', 's2']", "Error querying servers: ", "Error querying servers: "},
    // A name with a quote is written the same way in every line that lists it.
    {"/query_server", R"({"agent_name": "A", "server_names": ["s1", "it's"]})", "query_server [s1][it's]",
     "Querying servers for agent: A, servers: ['s1', \"it's\"]", "Error querying servers: ", "Error querying servers: "},
    {"/list_tools", R"({"agent_name": "A", "server_name": "s1"})", "get_tools s1",
     "Listing tools for server: s1, agent A", "Error list tools: ", "Error listing tools: "},
    {"/call_tool", R"({"agent_name": "A", "tool_name": "s1.t", "params": {"b": 1, "a": "x"}})",
     R"(call_tool s1.t {"b":1,"a":"x"})", R"(Calling tool: s1.t with params: {"b":1,"a":"x"}, agent A)",
     "Error call tool: ", "Error calling tool: "},
    {"/start_server", R"({"agent_name": "A", "server_name": "s1"})", "start_server s1",
     "Starting server: s1 for agent: A", "Error starting server: ", "Error starting server: "},
    {"/stop_server", R"({"agent_name": "A", "server_name": "s1"})", "stop_server s1",
     "Stopping server: s1 for agent: A", "Error Stopping server: ", "Error stopping server: "},
    {"/sync_servers", R"({"agent_name": "A"})", "sync_servers [/etc/a][/home/b]", "Syncing servers for agent: A,",
     "Error syncing servers: ", "Error syncing servers: "},
};

// GoogleTest builds a new fixture for each test, so a failure, answer or hold set on agent_ does
// not leak into the next one. The service was given the same object, so changes made through
// agent_ take effect on later requests.
class ServiceRoutes : public ::testing::Test {
   protected:
    // Registration logs a line of its own. It happens here, before a test creates its LogCapture,
    // so that line is not among the captured ones.
    void SetUp() override {
        agent_ = std::make_shared<ScriptedAgent>();
        service_.register_agent("A", agent_);
    }
    // Uses the id of the calling thread, so a match requires that the handler logged from the
    // thread that runs the test.
    std::string thread_suffix() const { return " (Thread ID: " + std::to_string(::gettid()) + ")"; }

    HttpService service_;
    std::shared_ptr<ScriptedAgent> agent_;
};

TEST_F(ServiceRoutes, AgentAnswerIsSentCompactInTheAgentsOrder) {
    for (const auto& route : routes) {
        SCOPED_TRACE(route.body);
        // The agent is shared by all rows, so the calls of the row before have to go first.
        agent_->calls.clear();
        test::LogCapture logs;
        const auto response = dispatch(service_, post_request(route.path, route.body));
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response[http::bhttp::field::content_type], "application/json");
        EXPECT_EQ(response.body(), "{\"zeta\":1,\"alpha\":\"é ✓\",\"list\":[true]}");
        // Comparing the whole vector also proves that the agent was asked exactly once.
        EXPECT_EQ(agent_->calls, std::vector<std::string>{route.call});
        // For /list_servers on thread 7 this looks for "server - INFO - Getting servers for agent:
        // A (Thread ID: 7)". The arrival text of /sync_servers ends in a comma, which therefore
        // stands before the space and the bracket.
        EXPECT_EQ(logs.count(std::string("server - INFO - ") + route.arrival + thread_suffix()), 1u);
    }
}

TEST_F(ServiceRoutes, UnknownAgentAnswers400AndLogsTheLookupFailure) {
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        std::string body = route.body;
        // Swaps the three characters "A", quotes included, for "nobody": {"agent_name": "A"}
        // becomes {"agent_name": "nobody"}. The quotes keep the search to a whole string value.
        body.replace(body.find("\"A\""), 3, "\"nobody\"");
        test::LogCapture logs;
        const auto response = dispatch(service_, post_request(route.path, body));
        EXPECT_EQ(response.result_int(), 400u);
        EXPECT_EQ(response.body(), R"({"detail":"Agent nobody not registered"})");
        // Two warnings are expected for one request: this one names the agent, the next carries
        // the route's own prefix and the same text as the detail sent to the client.
        EXPECT_EQ(logs.count("server - WARNING - Agent not found: nobody"), 1u);
        EXPECT_EQ(logs.count(std::string("server - WARNING - ") + route.lookup_failure + "Agent nobody not registered"),
                  1u);
    }
}

TEST_F(ServiceRoutes, FailingAgentAnswers500WithItsMessage) {
    // The agent is registered, so the lookup succeeds and the error comes from the operation
    // itself. That is what makes it a 500 with an ERROR line, not a 400 with a warning.
    agent_->failure = "Server 's1' not found";
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        test::LogCapture logs;
        const auto response = dispatch(service_, post_request(route.path, route.body));
        EXPECT_EQ(response.result_int(), 500u);
        EXPECT_EQ(response.body(), R"({"detail":"Server 's1' not found"})");
        EXPECT_EQ(logs.count(std::string("server - ERROR - ") + route.work_failure + "Server 's1' not found"), 1u);
    }
}

// A result of many megabytes is written on another thread; the answer is the same.
TEST_F(ServiceRoutes, LargeAnswerIsWrittenWhole) {
    const std::string large(3 * 1024 * 1024, 'x');
    // The tail after the 3,145,728 x characters checks the end of the text: é has to arrive
    // unescaped, and the line feed as a backslash followed by n.
    agent_->answer = json{{"tool", "s.t"}, {"isError", false}, {"result", large + "\u00e9\n"}};
    const auto response = dispatch(service_, post_request("/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}})"));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), R"({"tool":"s.t","isError":false,"result":")" + large + "\u00e9\\n\"}");
}

// A full answer, small or written on another thread, is the document with its "result" joined, in
// the body and in the debug log.
TEST_F(ServiceRoutes, AFullAnswerIsWrittenAndLoggedWithItsResultJoined) {
    for (const std::size_t size : {std::size_t{5}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'x');
        const json content = json::array({{{"type", "text"}, {"text", text}}, {{"type", "audio"}, {"data", "AAEC"}}});
        agent_->answer = tool_call_document("s.t", {{"content", content}}, true);
        test::LogCapture logs(spdlog::level::debug);
        const auto response =
            dispatch(service_, post_request("/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}})"));
        EXPECT_EQ(response.result_int(), 200u);
        const json expected{
            {"tool", "s.t"}, {"isError", false}, {"result", text + "\n[audio: 3 bytes]"}, {"content", content}};
        EXPECT_EQ(response.body(), http::dump_compact(expected));
        // The log line of the large one is cut before its end.
        const std::string logged = size < 100 ? text + R"(\n[audio: 3 bytes]",\n  "content")" : text.substr(0, 100);
        EXPECT_EQ(logs.count(R"("result": ")" + logged), 1u);
    }
}

// A request cancelled from outside (its client went away, the service is interrupted) has nobody
// to answer: the cancellation is passed on, and it is no error of the tool call.
TEST_F(ServiceRoutes, ACancelledRequestIsPassedOnAndNotLoggedAsAnError) {
    agent_->hold_calls = true;
    test::LogCapture logs;
    asio::io_context context;
    asio::cancellation_signal cancel;
    // Tells three states apart: empty while the request is still running, a null pointer once it
    // ended with a response, and a set pointer once it ended with an exception.
    std::optional<std::exception_ptr> outcome;
    const Request request = post_request("/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}})");
    // The cancellation slot is bound to the completion handler, which is where co_spawn looks for
    // it. Without the binding, emitting the signal would not reach the coroutine.
    asio::co_spawn(context, service_.app.dispatch(request),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, Response) { outcome = failure; }));
    // Gives the request time to get as far as the held call. An outcome after this step would mean
    // there is nothing left to cancel.
    context.run_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(outcome.has_value()) << "the held call ended by itself";
    // The type matters: a coroutine started by co_spawn reacts to terminal cancellation by
    // default, and ignores the weaker types unless it enables them.
    cancel.emit(asio::cancellation_type::terminal);
    // A context that has stopped returns from run_for at once until it is restarted.
    context.restart();
    // Five seconds is an upper limit; the run returns as soon as no work is left.
    context.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(outcome.has_value()) << "the cancelled call did not end";
    ASSERT_TRUE(*outcome) << "a cancelled request must not end with an answer";
    try {
        // Rethrown to read the error code. An exception of another type is not caught here and
        // fails the test.
        std::rethrow_exception(*outcome);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(logs.count(" - ERROR - "), 0u);
}

TEST_F(ServiceRoutes, CallToolLogsTheResultAtDebug) {
    // The result is logged at debug level, so the capture has to ask for that level.
    test::LogCapture logs(spdlog::level::debug);
    dispatch(service_, post_request("/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}})"));
    // One record, one line: the indented document's line feeds are written as \n.
    EXPECT_EQ(logs.count(R"(server - DEBUG - Tool call result: {\n  "zeta": 1,\n  "alpha": "é ✓",\n  "list": [\n    true\n  ]\n})"),
              1u);
}

// The listing and call options reach the agent; without them (or null, or false) the plain
// operation runs.
TEST_F(ServiceRoutes, OptionsChooseTheOperation) {
    struct Case {
        const char* path;
        const char* body;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"/query_server", R"({"agent_name": "A", "server_names": "s1", "schema": "full"})",
         {"query_server_in full", "query_server text s1"}},
        {"/query_server", R"({"agent_name": "A", "server_names": "s1", "schema": null, "names": "safe"})",
         {"query_server_in safe", "query_server text s1"}},
        {"/query_server", R"({"agent_name": "A", "server_names": "s1", "schema": null})", {"query_server text s1"}},
        {"/list_tools", R"({"agent_name": "A", "server_name": "s1", "names": "safe", "schema": "full"})",
         {"get_tools_in full safe", "get_tools s1"}},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "full_result": true})",
         {"call_tool_with full", "call_tool s.t {}"}},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "full_result": false})",
         {"call_tool s.t {}"}},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": false, "request_state": null})",
         {"call_tool s.t {}"}},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": true})",
         {"call_tool_with", "call_tool s.t {}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        agent_->calls.clear();
        EXPECT_EQ(dispatch(service_, post_request(c.path, c.body)).result_int(), 200u);
        EXPECT_EQ(agent_->calls, c.calls);
    }
}

TEST_F(ServiceRoutes, InvalidBodiesAre422BeforeAnyHandlerWork) {
    const std::pair<const char*, const char*> cases[] = {
        {"/list_servers", "{}"},
        {"/list_servers", R"({"agent_name": 3})"},
        {"/query_server", R"({"agent_name": "A", "server_names": 5})"},
        {"/query_server", R"({"agent_name": "A", "server_names": ["a", 1]})"},
        {"/list_tools", R"({"agent_name": "A"})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": []})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t"})"},
        {"/start_server", R"({"server_name": "s"})"},
        {"/stop_server", "not json"},
        {"/sync_servers", "[]"},
        {"/query_server", R"({"agent_name": "A", "server_names": "s", "schema": "compact"})"},
        {"/list_tools", R"({"agent_name": "A", "server_name": "s", "names": true})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "full_result": "yes"})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": 1})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": true, "request_state": 7, "input_responses": {}})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": true, "request_state": "x", "input_responses": []})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": true, "request_state": "x"})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "accepts_input": true, "input_responses": {}})"},
        {"/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {}, "request_state": "x", "input_responses": {}})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(std::string(path) + " " + body);
        test::LogCapture logs;
        const auto response = dispatch(service_, post_request(path, body));
        EXPECT_EQ(response.result_int(), 422u);
        EXPECT_TRUE(json::parse(response.body()).at("detail").is_array());
        EXPECT_TRUE(agent_->calls.empty());
        EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    }
}

TEST_F(ServiceRoutes, PingAndMethodsAndPaths) {
    test::LogCapture logs(spdlog::level::debug);
    auto ping = dispatch(service_, Request{Verb::get, "/ping", 11});
    EXPECT_EQ(ping.result_int(), 200u);
    EXPECT_EQ(ping.body(), R"({"status":"success","message":"pong"})");
    EXPECT_EQ(logs.count("server - DEBUG - Received ping request Thread ID: " + std::to_string(::gettid()) + ")"), 1u);
    // A known path with the wrong method gives 405, an unknown path 404. GET on /shutdown is among
    // them, so merely opening that path must not stop the service.
    EXPECT_EQ(dispatch(service_, Request{Verb::post, "/ping", 11}).result_int(), 405u);
    EXPECT_EQ(dispatch(service_, Request{Verb::get, "/list_servers", 11}).result_int(), 405u);
    EXPECT_EQ(dispatch(service_, Request{Verb::get, "/shutdown", 11}).result_int(), 405u);
    EXPECT_EQ(dispatch(service_, Request{Verb::post, "/nowhere", 11}).result_int(), 404u);
}

TEST(HttpServiceRegistry, ReplacingAnAgentKeepsItsPlace) {
    HttpService service;
    test::LogCapture logs;
    auto first = std::make_shared<ScriptedAgent>(), second = std::make_shared<ScriptedAgent>(),
         replacement = std::make_shared<ScriptedAgent>();
    service.register_agent("one", first);
    service.register_agent("two", second);
    service.register_agent("one", replacement);
    ASSERT_EQ(service.agents.size(), 2u);
    EXPECT_EQ(service.agents[0].first, "one");
    // The new agent takes over the slot of the old one: [one, two] stays [one, two], with only the
    // pointer at index 0 changed.
    EXPECT_EQ(service.agents[0].second, replacement);
    EXPECT_EQ(service.agents[1].first, "two");
    // One line for the first registration and one for the replacement, which is logged with the
    // same words.
    EXPECT_EQ(logs.count("server - INFO - Registered new agent: one"), 2u);
    asio::io_context context;
    EXPECT_EQ(test::run_until_done(context, service._get_agent("two")).value(), second);
}

TEST(HttpServiceShutdown, CleansUpEveryAgentInOrderAndWithdrawsTheFile) {
    test::TempDir dir;
    HttpService service;
    service.instance_dir = dir.path();
    // The file must exist beforehand, or its absence after the shutdown would prove nothing.
    test::write_file(service.server_info_file(), server_info_text(1, 2));
    std::vector<std::string> order;
    // The failing agent stands in the middle, so "last" is reached only if the loop goes on after
    // an exception.
    for (const char* name : {"first", "failing", "last"}) {
        auto agent = std::make_shared<ScriptedAgent>();
        agent->name = name;
        agent->cleanup_log = &order;
        if (std::string(name) == "failing") agent->failure = "cleanup broke";
        service.register_agent(name, agent);
    }
    // Created after the registrations, whose lines would otherwise upset the exact comparison
    // below.
    test::LogCapture logs;
    const auto response = dispatch(service, post_request("/shutdown", ""));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), R"({"status":"success","message":"Server is shutting down"})");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "failing", "last"}));
    EXPECT_FALSE(std::filesystem::exists(service.server_info_file()));
    EXPECT_TRUE(std::filesystem::exists(dir.path()));
    const auto lines = logs.lines();
    const std::vector<std::string> expected = {
        "server - INFO - Received shutdown request (Thread ID: " + std::to_string(::gettid()) + ")",
        "server - INFO - Starting graceful shutdown...",
        "server - INFO - Cleaning up agent: first",
        "server - INFO - Cleaning up agent: failing",
        "server - ERROR - Error cleaning up agent failing: cleanup broke",
        "server - INFO - Cleaning up agent: last",
    };
    // Stops the test on a different number of lines, which also keeps the loop below within both
    // vectors. An additional log line thus fails the test as much as an absent one.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t index = 0; index < lines.size(); ++index)
        EXPECT_NE(lines[index].find(expected[index]), std::string::npos) << lines[index];
}

TEST(HttpServiceShutdown, AFileThatCannotBeRemovedIsLoggedAndTheShutdownGoesOn) {
    test::TempDir dir;
    HttpService service;
    service.instance_dir = dir.path();
    // A non-empty directory in place of the file cannot be removed by a file removal.
    test::write_file(service.server_info_file() / "inside", "x");
    test::LogCapture logs;
    EXPECT_EQ(dispatch(service, post_request("/shutdown", "")).result_int(), 200u);
    // Only the prefix is compared, since the rest of the line depends on the system's error text.
    EXPECT_EQ(logs.count("server - ERROR - Error removing server info file: "), 1u);
}

}  // namespace
}  // namespace qel
