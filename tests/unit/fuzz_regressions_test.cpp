// Inputs from outside that once took the service down, kept as regressions: every place where JSON
// enters (an MCP server's messages, a configuration file, an HTTP body, an agent's answer, the
// instance file) meets documents nested a hundred thousand levels deep. Parsing such a document is
// harmless; copying, comparing or writing it recursed once per level and overflowed the stack.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/host.hpp"
#include "files.hpp"
#include "handle/http_handler.hpp"
#include "log_capture.hpp"
#include "platform/log/logging.hpp"
#include "platform/mcp/decode.hpp"
#include "platform/mcp/session.hpp"
#include "platform/proc/process_table.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t levels = 100000;
constexpr const char* too_deep = "nested more than 512 levels deep";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

struct Deep {
    const char* name;
    std::string text;
};

const std::vector<Deep>& deep_documents() {
    static const std::vector<Deep> documents = {
        {"arrays", repeat("[", levels) + repeat("]", levels)},
        {"objects", repeat("{\"a\":", levels) + "1" + repeat("}", levels)},
        {"unclosed", repeat("[{\"a\":", levels / 2)},
    };
    return documents;
}

// Hands the session the given lines, then stays silent until closed; records what the session sends.
class LinesTransport final : public mcp::Transport {
   public:
    LinesTransport(asio::any_io_executor executor, std::vector<std::string> lines)
        : lines_(lines.begin(), lines.end()), closed_(executor, asio::steady_timer::time_point::max()) {}
    awaitable<std::optional<mcp::IncomingMessage>> receive() override {
        // Like a real transport, never inline: the session's requests get their turn between lines.
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        while (decoded_.empty()) {
            if (lines_.empty()) {
                co_await closed_.async_wait(use_nothrow_awaitable);
                co_return std::nullopt;
            }
            // Decoded as every transport decodes what it receives.
            for (auto& message : mcp::decode_messages(lines_.front())) decoded_.push_back(std::move(message));
            lines_.pop_front();
        }
        mcp::IncomingMessage message = std::move(decoded_.front());
        decoded_.pop_front();
        co_return message;
    }
    awaitable<void> send(mcp::OutgoingMessage message) override {
        sent.push_back(json::parse(message.text));
        co_return;
    }
    awaitable<void> close() override {
        closed_.cancel();
        co_return;
    }
    std::vector<json> sent;

   private:
    std::deque<std::string> lines_;
    std::deque<mcp::IncomingMessage> decoded_;
    asio::steady_timer closed_;
};

constexpr const char* initialize_answer =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})";

awaitable<json> handshake(std::shared_ptr<mcp::ClientSession> session) {
    session->start();
    co_return co_await session->initialize();
}

TEST(DeepJson, SessionSkipsTheMessageAndKeepsServing) {
    struct Placement {
        const char* name;
        std::string (*wrap)(const std::string&);
    };
    const Placement placements[] = {
        {"whole message", [](const std::string& deep) { return deep; }},
        {"result of an answer to no request", [](const std::string& deep) { return R"({"jsonrpc":"2.0","id":99,"result":)" + deep + "}"; }},
        {"request's id", [](const std::string& deep) { return R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}"; }},
        {"batch member", [](const std::string& deep) { return "[" + deep + "]"; }},
    };
    for (const auto& document : deep_documents()) {
        for (const auto& placement : placements) {
            SCOPED_TRACE(std::string(document.name) + " as " + placement.name);
            test::LogCapture logs(spdlog::level::warn);
            asio::io_context io;
            auto transport = std::make_shared<LinesTransport>(
                io.get_executor(), std::vector<std::string>{placement.wrap(document.text), initialize_answer});
            auto session = std::make_shared<mcp::ClientSession>(io.get_executor(), transport, "deep");
            std::optional<json> result;
            try {
                result = test::run_until_done(io, handshake(session), 30s);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "initialize failed: " << error.what();
            }
            test::run_until_done(io, session->close(), 30s);
            // The deep message was dropped; the next one still answered the handshake.
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->value("protocolVersion", ""), "2025-06-18");
            EXPECT_EQ(logs.count(too_deep), 1u);
            // Nothing answered the deep request: initialize and the initialized notification only.
            ASSERT_EQ(transport->sent.size(), 2u);
            EXPECT_EQ(transport->sent[1].value("method", ""), "notifications/initialized");
        }
    }
}

TEST(DeepJson, AnAnswerTooDeepFailsItsRequestAtOnce) {
    for (const auto& document : deep_documents()) {
        SCOPED_TRACE(document.name);
        test::LogCapture logs(spdlog::level::warn);
        asio::io_context io;
        auto transport = std::make_shared<LinesTransport>(
            io.get_executor(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":0,"result":)" + document.text + "}"});
        auto session = std::make_shared<mcp::ClientSession>(io.get_executor(), transport, "deep");
        std::string failure;
        try {
            test::run_until_done(io, handshake(session), 30s);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        test::run_until_done(io, session->close(), 30s);
        EXPECT_EQ(failure, "The server's answer is nested more than 512 levels deep");
        EXPECT_EQ(logs.count(too_deep), 1u);
    }
}

TEST(DeepJson, ConfigurationFileIsSkippedAndTheOthersLoad) {
    const std::vector<std::string> shapes = {"", R"({"mcpServers": {"deep": {"command": "x", "args": )",
                                             R"({"mcpServers": {"deep": )"};
    for (const auto& document : deep_documents()) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(document.name) + " after '" + shape + "'");
            test::TempDir dir;
            const std::string closing = shape.empty() ? "" : shape.find("args") != std::string::npos ? "}}}" : "}}";
            test::write_file(dir / "deep.json", shape + document.text + closing);
            test::write_file(dir / "good.json", R"({"mcpServers": {"good": {"command": "y"}}})");
            test::LogCapture logs(spdlog::level::warn);
            MCPHost host;
            const ServerTable servers = host.scan_servers(dir.path().string());
            ASSERT_EQ(servers.size(), 1u);
            EXPECT_EQ(servers.begin()->first, "good");
            EXPECT_EQ(logs.count("Failed to load config from " + (dir / "deep.json").string() + ": JSON " + too_deep), 1u);
        }
    }
}

// Answers every operation with the same document.
class TextAgent final : public AgentApi {
   public:
    json answer = json::object();
    awaitable<json> get_servers() override { co_return answer; }
    awaitable<json> query_server(ServerNames) override { co_return answer; }
    awaitable<json> get_tools(std::string) override { co_return answer; }
    awaitable<json> call_tool(std::string, json) override { co_return answer; }
    awaitable<json> start_server(std::string) override { co_return answer; }
    awaitable<json> stop_server(std::string) override { co_return answer; }
    awaitable<json> sync_servers(std::vector<std::string>) override { co_return answer; }
    std::vector<std::string> server_config_dir() override { return {}; }
    awaitable<void> cleanup() override { co_return; }
};

http::Response post(HttpService& service, const std::string& path, const std::string& body) {
    http::Request request{http::Verb::post, path, 11};
    request.set(http::bhttp::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    asio::io_context io;
    return test::run_until_done(io, service.app.dispatch(request), 30s).value_or(http::Response{});
}

TEST(DeepJson, HttpBodiesAreRejected) {
    HttpService service;
    auto agent = std::make_shared<TextAgent>();
    service.register_agent("A", agent);
    for (const auto& document : deep_documents()) {
        SCOPED_TRACE(document.name);
        EXPECT_EQ(post(service, "/list_servers", document.text).result(), http::Status::unprocessable_entity);
        const auto params = post(service, "/call_tool", R"({"agent_name": "A", "tool_name": "s.t", "params": {"p": )" + document.text + "}}");
        EXPECT_EQ(params.result(), http::Status::unprocessable_entity);
    }
}

TEST(DeepJson, InstanceFileDoesNotStopTheStart) {
    const SystemProcessTable processes;
    for (const auto& document : deep_documents()) {
        SCOPED_TRACE(document.name);
        test::TempDir dir;
        test::write_file(dir / "server.json", R"({"pid": )" + document.text + "}");
        test::LogCapture logs;
        EXPECT_TRUE(singleton_allows_start(dir / "server.json", processes, *log::get("server")));
        EXPECT_EQ(logs.count("Error checking singleton: "), 1u);
    }
}

}  // namespace
}  // namespace qel
