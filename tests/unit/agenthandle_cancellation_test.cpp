// An agent operation cancelled from outside (the service stopping while a tool runs) passes the
// cancellation on instead of making a result of it, and leaves the server's lock free and its
// client usable: the late answer of the abandoned call must not disturb the next one.
#include <csignal>
#include <filesystem>
#include <optional>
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
using test::read_file;

// Runs the loop in short steps until `done` holds or `limit` passes.
template <class Condition>
bool run_until(asio::io_context& context, Condition done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        context.restart();
        context.run_for(20ms);
    }
    return true;
}

TEST(AgentCancellation, ACancelledToolCallReleasesTheLockAndTheServerStaysUsable) {
    test::TempDir dir;
    const fs::path journal = dir / "journal";
    const fs::path release = dir / "release";
    const fs::path pid_file = dir / "server.pid";
    const json entry = {{"command", "node"},
                        {"args", json::array({(test::peers_dir() / "agent-tools.mjs").string(), "--tag", "t",
                                              "--pid-file", pid_file.string()})}};
    test::write_file(dir / "config" / "tools.json", json{{"mcpServers", {{"tools", entry}}}}.dump());

    asio::io_context context;
    AgentHandle agent(context.get_executor());
    agent.load_servers(ConfigDirs((dir / "config").string()));

    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> outcome;
    const json hold_arguments = {{"journal", journal.string()}, {"release", release.string()}, {"label", "held"}};
    asio::co_spawn(context, agent.call_tool("tools.hold", hold_arguments),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr failure, json) { outcome = failure; }));
    ASSERT_TRUE(run_until(context, [&] { return read_file(journal).find("held start") != std::string::npos; }))
        << "the held call never reached the server";

    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(context, [&] { return outcome.has_value(); })) << "the cancelled call did not end";
    ASSERT_TRUE(*outcome) << "a cancelled call must not end with a result";
    try {
        std::rethrow_exception(*outcome);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted) << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the cancellation became another failure: " << error.what();
    }

    // The lock is free and the same server answers; the abandoned call's answer arrives meanwhile.
    test::write_file(release, "");
    const auto echoed = test::run_until_done(context, agent.call_tool("tools.echo", {{"text", "after"}}), 30s);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ((*echoed)["result"], "after");
    ASSERT_TRUE(run_until(context, [&] { return read_file(journal).find("held end") != std::string::npos; }));
    const auto again = test::run_until_done(context, agent.call_tool("tools.echo", {{"text", "again"}}), 30s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["result"], "again");

    const pid_t server_pid = std::stoi(read_file(pid_file));
    EXPECT_TRUE(test::run_until_done(context, agent.cleanup(), 30s));
    EXPECT_TRUE(::kill(server_pid, 0) != 0 && errno == ESRCH) << "the server process outlived the cleanup";
}

}  // namespace
}  // namespace qel
