// The JSON-RPC session over stdio against real peers: the reference server, SDK servers that
// misbehave on request, and a raw peer for what no SDK sends.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_log_capture.hpp"
#include "mcp_test_helpers.hpp"
#include "platform/async/with_timeout.hpp"
#include "platform/mcp/session.hpp"
#include "platform/mcp/stdio_transport.hpp"

extern char** environ;

namespace qel::mcp {
namespace {

using namespace ::testing;
using namespace ::qel::mcp::testing;

// The session is built on the same transport and shares it. group keeps the process group id so
// that a test can look for leftover processes after close(); it is -1 until start_peer fills it
// in.
struct Peer {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<ClientSession> session;
    int group = -1;

    awaitable<void> close() {
        // The session closes before the transport it talks through, so requests still waiting fail
        // with the plain "Connection closed" and not with the end of the process as their reason.
        co_await session->close();
        co_await transport->close();
    }
};

// The arguments are taken by value because the coroutine frame must own them across suspensions.
// initialize() is left to the caller, since some tests expect the handshake itself to fail.
awaitable<Peer> start_peer(std::vector<std::string> args) {
    auto executor = co_await asio::this_coro::executor;
    Peer peer;
    peer.transport = co_await open_stdio_transport(executor, "node", std::move(args), our_environment(), "peer");
    peer.group = stdio_process_group(*peer.transport);
    peer.session = std::make_shared<ClientSession>(executor, peer.transport, "peer");
    peer.session->start();
    co_return peer;
}

awaitable<Peer> start_fault_server(std::string mode) {
    std::vector<std::string> args{fault_server(), std::move(mode)};
    co_return co_await start_peer(std::move(args));
}

// at() throws on a missing member or an empty content array, so an unexpected result ends the test
// coroutine with an exception; operator[] on a const json gives no such guarantee.
std::string first_text(const json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

// Outcome of one request: its failure text, or "" and the result.
template <class T>
awaitable<std::pair<std::string, T>> attempt(awaitable<T> request) {
    // A failure becomes text here so that the test coroutine goes on after an expected error and
    // still reaches its close(). T must be default constructible, because the failure branch
    // returns an empty T beside the text.
    try {
        co_return std::make_pair(std::string(), co_await std::move(request));
    } catch (const std::exception& e) {
        co_return std::make_pair(std::string(e.what()), T());
    }
}

// A pair cannot hold void, so only the text comes back, and "" means success.
awaitable<std::string> attempt_void(awaitable<void> request) {
    try {
        co_await std::move(request);
        co_return std::string();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

class SessionTest : public AsyncTest {};

TEST_F(SessionTest, SpeaksWithTheReferenceServer) {
    json init, echo, unknown;
    std::vector<json> tools;
    int group = -1;
    // The lambda is called inside the run(...) expression, so the closure with its reference
    // captures lives until run() returns. An awaitable kept for later would refer to a destroyed
    // closure. The results land in the outer variables because the peer and the other locals are
    // gone by the time they are checked.
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {everything_server(), "stdio"};
        auto peer = co_await start_peer(args);
        group = peer.group;
        init = co_await peer.session->initialize();
        tools = co_await peer.session->list_tools();
        co_await peer.session->send_ping();
        const json message = {{"message", "hello"}};
        echo = co_await peer.session->call_tool("echo", message);
        unknown = co_await peer.session->call_tool("no-such-tool", json::object());
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(init["protocolVersion"], "2025-11-25");
    EXPECT_TRUE(init["serverInfo"].is_object());
    auto echo_tool = std::find_if(tools.begin(), tools.end(), [](const json& t) { return t["name"] == "echo"; });
    // Without the tool the iterator is end(), and the next line would dereference it.
    ASSERT_NE(echo_tool, tools.end());
    EXPECT_EQ((*echo_tool)["inputSchema"]["required"], json::array({"message"}));
    EXPECT_EQ(first_text(echo), "Echo: hello");
    // The reference server reports an unknown tool as a failed tool result, not a protocol error.
    EXPECT_EQ(unknown.value("isError", false), true);
    // Closing the peer must leave no process of its group behind, children included.
    EXPECT_THAT(process_group_members(group), IsEmpty());
}

TEST_F(SessionTest, PassesToolResultsOnAsTheServerSentThem) {
    struct Case {
        const char* tool;
        json expected_content;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {"error", json::parse(R"([{"type":"text","text":"the tool failed on purpose"}])"), true},
        {"image", json::parse(R"([{"type":"image","data":"bm90IHJlYWxseSBhIHBuZw==","mimeType":"image/png"}])"), false},
        {"multi", json::parse(R"([{"type":"text","text":"first"},{"type":"text","text":"second"},{"type":"text","text":"third"}])"),
         false},
        {"empty", json::array(), false},
    };
    std::vector<json> results;
    std::string unknown_failure;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("normal");
        co_await peer.session->initialize();
        // The calls run one after another, so results[i] belongs to cases[i]. A tool that fails
        // still returns a result with isError set; only a JSON-RPC error throws, which is why the
        // unknown tool below goes through attempt.
        for (const auto& c : cases) results.push_back(co_await peer.session->call_tool(c.tool, json::object()));
        unknown_failure = (co_await attempt(peer.session->call_tool("nope", json::object()))).first;
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both sides are converted to nlohmann::json, which sorts object keys, so the order of
        // members does not matter.
        EXPECT_EQ(nlohmann::json(results[i]["content"]), nlohmann::json(cases[i].expected_content)) << cases[i].tool;
        EXPECT_EQ(results[i].value("isError", false), cases[i].is_error) << cases[i].tool;
    }
    // A JSON-RPC error answer fails the call with the server's own message.
    EXPECT_THAT(unknown_failure, HasSubstr("no tool named nope"));
}

TEST_F(SessionTest, AnswersTheServersRequestsAndIgnoresItsNotifications) {
    ::qel::testing::LogCapture logs;
    std::string outcome;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("normal");
        co_await peer.session->initialize();
        // The server sends its own requests while this call waits, so the session has to answer
        // them with a request of its own pending. The text tells what the server got back: a reply
        // to its ping, and -32601, the JSON-RPC code for a method that is not found.
        outcome = first_text(co_await peer.session->call_tool("ask-client", json::object()));
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(outcome, "ping answered; unknown failed: -32601");
    EXPECT_EQ(logs.count("peer: ignoring notification from the server: notifications/tools/list_changed"), 1u);
}

TEST_F(SessionTest, CopesWithPeersOutsideTheSdksHabits) {
    // (A peer that answers with string ids is not matched at all: ids match in type and value.)
    for (const char* mode : {"dribble"}) {
        ::qel::testing::LogCapture logs;
        json echoed, unknown_kind;
        std::vector<json> tools;
        auto error = run([&]() -> awaitable<void> {
            const std::vector<std::string> args = {raw_peer(), mode};
            auto peer = co_await start_peer(args);
            co_await peer.session->initialize();
            tools = co_await peer.session->list_tools();
            co_await peer.session->send_ping();
            // The non-ASCII key and value must survive both directions; the peer returns the
            // arguments as JSON text, which is parsed again for the comparison below.
            const json arguments = {{"x", 1}, {"ü", "ß"}};
            echoed = co_await peer.session->call_tool("echo", arguments);
            unknown_kind = co_await peer.session->call_tool("unknown-content", json::object());
            co_await peer.close();
        }());
        ASSERT_EQ(message_of(error), "") << mode;
        ASSERT_EQ(tools.size(), 1u) << mode;
        EXPECT_EQ(tools[0]["name"], "echo") << mode;
        EXPECT_EQ(json::parse(first_text(echoed)), (json{{"x", 1}, {"ü", "ß"}})) << mode;
        // A content type unknown to the client is passed on unchanged, not dropped or refused.
        EXPECT_EQ(unknown_kind["content"], json::parse(R"([{"type":"hologram","shape":{"sides":3}}])")) << mode;
        // An error without an id cannot be matched to a request, so it is logged once and must not
        // fail any of the calls above.
        EXPECT_EQ(logs.count("peer: ignoring an error from the server that names no request: Parse error (raw peer)"), 1u)
            << mode;
    }
}

TEST_F(SessionTest, SendsTheRetryOfAnInputRequiredCallAndRefusesResultsOfUnknownKinds) {
    json asked, complete;
    std::string unknown_failure;
    const modern::InputRetry retry{{{"k", {{"action", "decline"}}}}, std::string("sé \"x\"")};
    // (Made out here: GCC cannot pass an initializer list to a coroutine.)
    const json asking = {{"kind", "input_required"}}, completing = {{"kind", "complete"}}, other = {{"kind", "partial"}};
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {raw_peer(), "plain"};
        auto peer = co_await start_peer(args);
        co_await peer.session->initialize();
        asked = co_await peer.session->call_tool("result-type", asking, retry);
        complete = co_await peer.session->call_tool("result-type", completing);
        unknown_failure = (co_await attempt(peer.session->call_tool("result-type", other))).first;
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    // An input_required result is the caller's to answer; the retry's fields follow name and arguments.
    EXPECT_EQ(asked["resultType"], "input_required");
    EXPECT_EQ(first_text(asked), R"({"name":"result-type","arguments":{"kind":"input_required"},)"
                                 R"("inputResponses":{"k":{"action":"decline"}},"requestState":"sé \"x\""})");
    EXPECT_EQ(first_text(complete), R"({"name":"result-type","arguments":{"kind":"complete"}})");
    EXPECT_THAT(unknown_failure, HasSubstr("unknown result type: \"partial\""));
}

TEST_F(SessionTest, RefusesAProtocolVersionItDoesNotSpeak) {
    std::string failure;
    auto error = run([&]() -> awaitable<void> {
        const std::vector<std::string> args = {raw_peer(), "unsupported-version"};
        auto peer = co_await start_peer(args);
        // attempt keeps the refusal as text, so the peer is still closed after the failed
        // handshake.
        failure = (co_await attempt(peer.session->initialize())).first;
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(failure, "Unsupported protocol version from the server: 1999-01-01");
}

TEST_F(SessionTest, SkipsLinesThatAreNotJson) {
    ::qel::testing::LogCapture logs;
    std::string text;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("garbage");
        co_await peer.session->initialize();
        // A bad line costs only itself: the handshake and this call still get their answers, and
        // each of the two lines leaves exactly one log entry.
        text = first_text(co_await peer.session->call_tool("garbage", json::object()));
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(text, "after garbage");
    EXPECT_EQ(logs.count("peer: skipping a line from the server that is not JSON: \"this line is not JSON\""), 1u);
    EXPECT_EQ(logs.count("peer: skipping a line from the server that is not JSON: \"garbage between messages\""), 1u);
}

TEST_F(SessionTest, PendingRequestsFailAtOnceWhenTheServerGoesAway) {
    struct Case {
        const char* name;
        const char* mode;
        // Ends the server while two calls of "hang" wait.
        std::function<awaitable<void>(Peer&, int pid)> end;
        const char* expected;
    };
    // In the second case only the server process is killed while its child keeps stdout open, so
    // the end of the stream cannot announce the loss. The exit of the process itself has to fail
    // the waiting calls.
    const std::vector<Case> cases = {
        {"dies during a call", "normal",
         [](Peer& peer, int) -> awaitable<void> {
             // This call gets no answer either; attempt absorbs its failure, so only the two
             // "hang" calls are collected in failures.
             co_await attempt(peer.session->call_tool("die", json::object()));
         },
         "Connection closed: the server process exited with status 7"},
        {"killed while its child holds stdout", "grandchild",
         [](Peer&, int pid) -> awaitable<void> {
             ::kill(pid, SIGKILL);
             // Without a co_ keyword the lambda would be an ordinary function that returns no
             // awaitable.
             co_return;
         },
         "Connection closed: the server process was killed by signal 9 (Killed)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> failures;
        std::string later;
        int group = -1;
        auto error = run([&]() -> awaitable<void> {
            auto peer = co_await start_fault_server(c.mode);
            group = peer.group;
            co_await peer.session->initialize();
            const int pid = std::stoi(first_text(co_await peer.session->call_tool("pid", json::object())));
            auto executor = co_await asio::this_coro::executor;
            // The calls are spawned, not awaited, because "hang" gets no answer and the coroutine
            // must go on to end the server.
            for (int i = 0; i < 2; ++i)
                asio::co_spawn(executor, attempt(peer.session->call_tool("hang", json::object())),
                               [&](std::exception_ptr, std::pair<std::string, json> outcome) {
                                   failures.push_back(outcome.first);
                               });
            // Once the ping is answered, both calls are surely with the server.
            co_await peer.session->send_ping();
            co_await c.end(peer, pid);
            asio::steady_timer poll{executor};
            // The completion handlers write to failures, so both must have run before it is
            // compared. Each timer wait suspends this coroutine and lets the executor run them.
            while (failures.size() < 2) {
                poll.expires_after(10ms);
                co_await poll.async_wait(use_nothrow_awaitable);
            }
            // A request made after the end gets the same specific reason as those that were
            // waiting, so the session has to remember it.
            later = co_await attempt_void(peer.session->send_ping());
            co_await peer.close();
        }(), 30s);
        ASSERT_EQ(message_of(error), "") << c.name;
        EXPECT_THAT(failures, ElementsAre(c.expected, c.expected)) << c.name;
        EXPECT_EQ(later, c.expected) << c.name;
        EXPECT_THAT(process_group_members(group), IsEmpty()) << c.name;
    }
}

TEST_F(SessionTest, AnOversizeMessageEndsTheConnection) {
    std::string failure;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("normal");
        co_await peer.session->initialize();
        // 64 << 20 is 67108864, the bound named in the failure. A text of that many bytes together
        // with the JSON around it makes a line longer than allowed.
        const json arguments = {{"bytes", 64 << 20}};
        failure = (co_await attempt(peer.session->call_tool("huge", arguments))).first;
        co_await peer.close();
    }(), 120s);
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(failure, "Connection closed: a message from the server is larger than 67108864 bytes");
}

TEST_F(SessionTest, ACancelledRequestLeavesTheSessionUsable) {
    std::string timed_out_call, timed_out_ping, echoed;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("no-pings");
        co_await peer.session->initialize();
        try {
            // Only TimeoutError is caught. Another failure ends the coroutine and shows up in
            // error, and a call that returns in time leaves the string empty, so both are noticed
            // below.
            co_await with_timeout(peer.session->call_tool("hang", json::object()), 200ms);
        } catch (const TimeoutError&) {
            timed_out_call = "timed out";
        }
        try {
            co_await with_timeout(peer.session->send_ping(), 200ms);
        } catch (const TimeoutError&) {
            timed_out_ping = "timed out";
        }
        const json arguments = {{"text", "still here"}};
        // The two abandoned requests must neither end the connection nor disturb the matching of
        // this answer to its call.
        echoed = first_text(co_await peer.session->call_tool("echo", arguments));
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    EXPECT_EQ(timed_out_call, "timed out");
    EXPECT_EQ(timed_out_ping, "timed out");
    EXPECT_EQ(echoed, "still here");
}

TEST_F(SessionTest, CloseFailsWaitingRequestsAndEveryLaterOne) {
    std::string pending, later;
    int group = -1;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("normal");
        group = peer.group;
        co_await peer.session->initialize();
        auto executor = co_await asio::this_coro::executor;
        bool done = false;
        asio::co_spawn(executor, attempt(peer.session->call_tool("hang", json::object())),
                       [&](std::exception_ptr, std::pair<std::string, json> outcome) {
                           pending = outcome.first;
                           done = true;
                       });
        // The spawned call needs time on the executor to send its request and start waiting;
        // closing at once could turn it into a request made after close(), which is the other
        // case.
        asio::steady_timer pause{executor, 100ms};
        co_await pause.async_wait(use_nothrow_awaitable);
        co_await peer.session->close();
        // Closing twice must be harmless.
        co_await peer.session->close();
        // The session is closed but its transport is not yet, so the refusal has to come from the
        // session, without waiting for an answer.
        later = (co_await attempt(peer.session->list_tools())).first;
        co_await peer.transport->close();
        // done is a local that the completion handler writes to, so the coroutine may not return
        // before that handler has run.
        while (!done) {
            pause.expires_after(10ms);
            co_await pause.async_wait(use_nothrow_awaitable);
        }
    }());
    ASSERT_EQ(message_of(error), "");
    // This side ended the connection, so the reason names no exit status or signal, unlike when
    // the server goes away by itself.
    EXPECT_EQ(pending, "Connection closed");
    EXPECT_EQ(later, "Connection closed");
    EXPECT_THAT(process_group_members(group), IsEmpty());
}

TEST_F(SessionTest, AServerThatLeavesBeforeTheHandshakeFailsIt) {
    std::string failure;
    auto error = run([&]() -> awaitable<void> {
        auto peer = co_await start_fault_server("exit-before-handshake");
        // The server is gone before it answers, so initialize() has to fail with the reason and
        // not wait. The text joins the exit status with what the server wrote to standard error,
        // so that output must be collected before the failure is reported.
        failure = (co_await attempt(peer.session->initialize())).first;
        co_await peer.close();
    }());
    ASSERT_EQ(message_of(error), "");
    // Its last words say why.
    EXPECT_EQ(failure,
              "Connection closed: the server process exited with status 3; its last standard error: fault-server: "
              "leaving before the handshake");
}

}  // namespace
}  // namespace qel::mcp
