// Shared by the MCP client tests: an event loop with a deadline per test, the peers, and looks at
// the process table.
#pragma once

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "service_process.hpp"

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/task_group.hpp"
#include "platform/json.hpp"
#include "platform/mcp/child_process.hpp"
#include "platform/proc/proc_file.hpp"

namespace qel::mcp::testing {

using namespace std::chrono_literals;

// The test process's own environment, for servers that need its PATH and HOME.
inline std::map<std::string, std::string> our_environment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text{*entry};
        auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

inline std::string peers() { return qel::test::peers_dir().string(); }

inline std::string fault_server() { return peers() + "/fault-server.mjs"; }
inline std::string raw_peer() { return peers() + "/stdio-raw.mjs"; }
inline std::string everything_server() {
    return peers() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Server entries as the configuration gives them.
inline json fault_entry(const std::string& mode, const std::string& number = "") {
    json args = json::array({fault_server(), mode});
    if (!number.empty()) args.push_back(number);
    return json{{"command", "node"}, {"args", args}};
}
inline json raw_entry(const std::string& mode) {
    return json{{"command", "node"}, {"args", json::array({raw_peer(), mode})}};
}
inline json everything_entry() {
    return json{{"command", "node"}, {"args", json::array({everything_server(), "stdio"})}};
}

// Live processes whose parent is this test process.
inline std::vector<int> our_children() {
    std::vector<int> children;
    const int self = static_cast<int>(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = proc::read_process_stat(std::stol(name));
        if (stat && stat->parent == self && stat->state != 'Z' && stat->state != 'X') children.push_back(std::stoi(name));
    }
    return children;
}

// Each test gets its own event loop; run() drives one coroutine until it ends or the deadline
// passes (then the test fails instead of hanging).
class AsyncTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The service ignores SIGPIPE process-wide; so do the tests.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override {
        // Workers left running would outlive this loop.
        if (background_tasks().running() > 0) {
            background_tasks().cancel_all();
            run([]() -> awaitable<void> { co_await background_tasks().join(); }(), 30s);
        }
        EXPECT_EQ(background_tasks().running(), 0u) << "connection workers still running";
    }

    // Runs `task` to its end; returns its exception (or null). Fails the test at the deadline.
    std::exception_ptr run(awaitable<void> task, std::chrono::steady_clock::duration deadline = 60s) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        drive(done, deadline);
        if (!done) {
            ADD_FAILURE() << "the test's coroutine did not finish before its deadline";
            return std::make_exception_ptr(std::runtime_error("did not finish"));
        }
        return error;
    }

    // Lets the loop run other work (background tasks) for a while.
    void settle(std::chrono::steady_clock::duration time) {
        bool never = false;
        drive(never, time);
    }

    asio::io_context io;

   private:
    void drive(const bool& done, std::chrono::steady_clock::duration deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        io.restart();
        while (!done && std::chrono::steady_clock::now() < until) {
            // Out of work: nothing can happen any more.
            if (io.run_one_until(until) == 0 && io.stopped()) break;
        }
    }
};

inline std::string message_of(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace qel::mcp::testing
