// The built-in server's protocol side: the real executable over its standard streams, and the
// stdio loop and framing in-process where a bound has to be small to be reached.
#include <gtest/gtest.h>

#include <thread>

#include "builtin_test_helpers.hpp"
#include "files.hpp"
#include "platform/json_limits.hpp"
#include "platform/mcp/line_splitter.hpp"
#include "platform/mcp/server_stdio.hpp"

namespace qel::builtin_test {
namespace {

std::vector<std::string> base_environment(const test::TempDir& home) {
    return {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
}

json initialize_params(const std::string& version) {
    return {{"protocolVersion", version},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
}

TEST(BuiltinServerProtocol, NegotiatesTheProtocolVersion) {
    test::TempDir home;
    struct Case {
        std::string asked;
        std::string answered;
    };
    const Case cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
                          {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"1.0", "2025-11-25"}};
    for (const auto& c : cases) {
        BuiltinProcess server(base_environment(home));
        json reply = server.request("initialize", initialize_params(c.asked));
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        EXPECT_EQ(reply["result"]["protocolVersion"], c.answered) << c.asked;
        EXPECT_EQ(reply["result"]["serverInfo"]["name"], "qel-mcp-servers");
        EXPECT_EQ(reply["result"]["capabilities"]["tools"], json({{"listChanged", false}}));
        EXPECT_EQ(server.finish(), 0);
    }
}

TEST(BuiltinServerProtocol, ListsEveryToolWithAnnotations) {
    test::TempDir home;
    BuiltinProcess server(base_environment(home));
    server.request("initialize", initialize_params("2025-06-18"));
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    json reply = server.request("tools/list");
    std::vector<std::string> names;
    for (const auto& tool : reply["result"]["tools"]) {
        names.push_back(tool["name"]);
        EXPECT_FALSE(tool.value("description", "").empty()) << tool["name"];
        EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
        const auto& annotations = tool["annotations"];
        EXPECT_TRUE(annotations["readOnlyHint"].is_boolean()) << tool["name"];
        EXPECT_TRUE(annotations["openWorldHint"].is_boolean()) << tool["name"];
        EXPECT_EQ(annotations["destructiveHint"], false) << tool["name"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"get_current_time", "get_system_info", "get_disk_usage",
                                               "get_power_status", "list_directory", "search_files", "read_text_file",
                                               "open_uri", "send_notification"}));
}

// Each malformed input gets its error, and the server keeps serving: a ping after each is answered.
TEST(BuiltinServerProtocol, AnswersMalformedInputAndKeepsServing) {
    test::TempDir home;
    struct Case {
        const char* name;
        std::string line;
        int code;
        json id;
    };
    const Case cases[] = {
        {"not JSON", "{\"jsonrpc\": \"2.0\", \"id\": 1, ", -32700, nullptr},
        {"nested too deep", std::string(600, '[') + std::string(600, ']'), -32700, nullptr},
        {"not an object", "42", -32600, nullptr},
        {"empty batch", "[]", -32600, nullptr},
        {"no method", R"({"jsonrpc":"2.0","id":7})", -32600, 7},
        {"id of the wrong type", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
        {"wrong jsonrpc version", R"({"jsonrpc":"1.0","id":"v","method":"ping"})", -32600, "v"},
        {"method not a string", R"({"jsonrpc":"2.0","id":8,"method":5})", -32600, 8},
        {"params not an object", R"({"jsonrpc":"2.0","id":9,"method":"ping","params":[1]})", -32602, 9},
        {"unknown method", R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})", -32601, 10},
        {"initialize without a version", R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{}})", -32602, 11},
        {"tools/call without a name", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{}})", -32602, 12},
        {"unknown tool", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"rm_rf"}})", -32602, 13},
        {"arguments not an object",
         R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"get_power_status","arguments":"x"}})",
         -32602, 14},
    };
    BuiltinProcess server(base_environment(home));
    for (const auto& c : cases) {
        server.send_raw(c.line + "\n");
        json reply = server.receive();
        ASSERT_TRUE(reply.is_object()) << c.name << ": " << reply.dump();
        EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << reply.dump();
        EXPECT_EQ(reply["id"], c.id) << c.name;
        EXPECT_EQ(server.request("ping"), json::parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(&c - cases + 1) +
                                                      R"(,"result":{}})"))
            << "after " << c.name;
    }
    EXPECT_EQ(server.finish(), 0);
}

TEST(BuiltinServerProtocol, NotificationsAndStrayAnswersGetNoReply) {
    test::TempDir home;
    BuiltinProcess server(base_environment(home));
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}});
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/whatever"}});
    server.send({{"jsonrpc", "1.0"}, {"method", "ping"}});  // a notification, even a broken one, is never answered
    server.send({{"jsonrpc", "2.0"}, {"id", 99}, {"result", json::object()}});
    json reply = server.request("ping");
    EXPECT_EQ(reply["id"], 1) << reply.dump();
    EXPECT_EQ(server.finish(), 0);
}

TEST(BuiltinServerProtocol, AnswersABatchInOneLine) {
    test::TempDir home;
    BuiltinProcess server(base_environment(home));
    server.send_raw(R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                    R"({"jsonrpc":"2.0","id":"b","method":"nope"}])"
                    "\n");
    json reply = server.receive();
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0]["id"], "a");
    EXPECT_EQ(reply[1]["error"]["code"], -32601);
}

TEST(BuiltinServerProtocol, EndsWithStatusZeroWhenInputEndsMidLine) {
    test::TempDir home;
    BuiltinProcess server(base_environment(home));
    // The last message without its line end is still answered.
    server.send_raw(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    EXPECT_EQ(server.finish(), 0);
    auto line = server.receive_line(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["id"], 5);
}

// serve_stdio over pipes with a small bound: an oversized message is answered with an error and
// skipped; the messages around it, even in the same read, are answered in order.
TEST(BuiltinStdioLoop, SkipsAnOversizedMessageAndGoesOn) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n" +
                              R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + std::string(300, 'x') +
                              "\"}}\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n" + std::string(500, 'y');
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    mcp::ServerSession session({"t", "1", ""}, {});
    EXPECT_EQ(mcp::serve_stdio(session, in[0], out[1], 128), 0);
    ::close(in[0]);
    ::close(out[1]);
    std::string output(4096, '\0');
    output.resize(static_cast<std::size_t>(::read(out[0], output.data(), output.size())));
    ::close(out[0]);
    std::vector<json> replies;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        replies.push_back(json::parse(output.substr(start, end - start)));
    ASSERT_EQ(replies.size(), 4u) << output;
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1]["error"]["code"], -32600);
    EXPECT_EQ(replies[1]["id"], nullptr);
    EXPECT_EQ(replies[2]["id"], 3);
    EXPECT_EQ(replies[3]["error"]["code"], -32600);  // the unterminated oversized rest
}

// A client that hands over its pipe end non-blocking: an empty pipe is waited on, not taken as the end.
TEST(BuiltinStdioLoop, WaitsOnANonBlockingInput) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    std::thread client([writer = in[1]] {
        std::this_thread::sleep_for(200ms);
        const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
        (void)!::write(writer, ping.data(), ping.size());
        ::close(writer);
    });
    mcp::ServerSession session({"t", "1", ""}, {});
    EXPECT_EQ(mcp::serve_stdio(session, in[0], out[1], 128), 0);
    client.join();
    ::close(in[0]);
    ::close(out[1]);
    std::string output(4096, '\0');
    output.resize(static_cast<std::size_t>(::read(out[0], output.data(), output.size())));
    ::close(out[0]);
    EXPECT_EQ(output, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
}

TEST(BuiltinStdioLoop, ReportsAWriteFailureWithStatusOne) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    ::close(out[0]);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    mcp::ServerSession session({"t", "1", ""}, {});
    EXPECT_EQ(mcp::serve_stdio(session, in[0], out[1], 128), 1);
    std::signal(SIGPIPE, previous);
    ::close(in[0]);
    ::close(out[1]);
}

TEST(BuiltinLineSplitterSkip, DropsOversizedLinesInPlaceAndResynchronises) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;  // "" marks an oversized line
    };
    const std::string at(8, 'x'), over(9, 'x');
    const Case cases[] = {
        {"at the bound", {at + "\n"}, {at}},
        {"at the bound with CRLF", {at + "\r\n"}, {at}},
        {"CR waiting for its LF", {at + "\r", "\n"}, {at}},
        {"one over", {"a\n" + over + "\nb\n"}, {"a", "", "b"}},
        {"grows over in pieces", {"xxxx", "xxxx", "x", "yyyyyyyyyyyy", "zz\nc\n"}, {"", "c"}},
        {"oversized then the rest in the same piece", {over + "xx\nd\ne"}, {"", "d"}},
        {"two oversized in a row", {over + "\n" + over + "\nf\n"}, {"", "", "f"}},
    };
    for (const auto& c : cases) {
        mcp::LineSplitter splitter{8, mcp::LineSplitter::Overflow::skip_line};
        std::vector<std::string> lines;
        for (const auto& piece : c.pieces)
            for (auto& line : splitter.append(piece)) lines.push_back(std::move(line));
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_FALSE(splitter.overflowed()) << c.name;
    }
}

}  // namespace
}  // namespace qel::builtin_test
