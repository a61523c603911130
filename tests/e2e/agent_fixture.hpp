// The service with a temporary HOME that holds the assistant's settings database and per-user
// server configuration files, and the MCP servers the agent tests configure.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "http_client.hpp"
#include "service_process.hpp"
#include "wait.hpp"

extern char** environ;

namespace qel::test {

namespace fs = std::filesystem;

inline constexpr const char* kAgent = "default-agent";
inline constexpr const char* kBuiltin = "qel-mcp";

// The node binary by PATH, so that server entries name it absolutely.
inline std::string node_binary() {
    static const std::string found = [] {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const fs::path candidate = fs::path(dir) / "node";
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return std::string("node");
    }();
    return found;
}

inline fs::path agent_peers_dir() { return peers_dir(); }

// The SDK test server of these tests (tests/peers/agent-tools.mjs) as a local server entry.
inline json agent_tools_entry(const std::string& tag, const fs::path& pid_file, std::vector<std::string> extra = {}) {
    json args = json::array({(agent_peers_dir() / "agent-tools.mjs").string(), "--tag", tag, "--pid-file", pid_file.string()});
    for (auto& arg : extra) args.push_back(std::move(arg));
    return json{{"command", node_binary()}, {"args", std::move(args)}};
}

// The reference server of the MCP project over stdio.
inline json everything_entry() {
    return json{{"command", node_binary()},
                {"args", json::array({(agent_peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(),
                                      "stdio"})}};
}

// Whether the process has ended (and been reaped by its parent).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline pid_t read_pid(const fs::path& pid_file) {
    const std::string text = read_file(pid_file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A Node script of tests/peers run by the test itself, its standard output read line by line.
class NodePeer {
   public:
    NodePeer(const std::string& script, std::vector<std::string> args = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> argv_text{node_binary(), (agent_peers_dir() / script).string()};
        for (auto& arg : args) argv_text.push_back(std::move(arg));
        std::vector<char*> argv;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), ::environ) != 0) {
            ADD_FAILURE() << "cannot start " << script;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~NodePeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // The next line of its standard output, or nullopt when none comes within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

   private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class AgentService {
   public:
    AgentService() { service.set_env("LOG_LEVEL", "DEBUG"); }

    fs::path settings_db() const { return service.home() / ".local/share/quivon/qel-ai-assistant/db/basic"; }
    fs::path user_config_dir() const { return service.home() / ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers"; }
    fs::path scratch(const std::string& name) const { return service.home() / "scratch" / name; }

    // The assistant's settings database with "ThirdPartyMcp" set to the SQL literal given.
    void set_third_party(const std::string& value_sql) {
        fs::create_directories(settings_db().parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings_db().c_str(), &db), SQLITE_OK);
        const std::string sql = "CREATE TABLE IF NOT EXISTS config (name TEXT PRIMARY KEY, value);"
                                "INSERT OR REPLACE INTO config (name, value) VALUES ('ThirdPartyMcp', " + value_sql + ");";
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }

    // A configuration file in the per-user directory declaring `servers`.
    void write_config(const std::string& base_name, const json& servers) {
        write_file(user_config_dir() / (base_name + ".json"), json{{"mcpServers", servers}}.dump(2));
    }
    void remove_config(const std::string& base_name) { fs::remove(user_config_dir() / (base_name + ".json")); }

    bool start() {
        fs::create_directories(service.home() / "scratch");
        const bool ready = service.start_and_wait_ready(60s);
        if (!ready) ADD_FAILURE() << "service did not become ready; its standard error:\n" << service.stderr_text();
        return ready;
    }

    HttpResult post(const std::string& path, json body) const {
        json request = {{"agent_name", kAgent}};
        for (auto& [key, value] : body.items()) request[key] = value;
        return service.client().post_json(path, request);
    }
    HttpResult list_servers() const { return post("/list_servers", json::object()); }
    HttpResult start_server(const std::string& name) const { return post("/start_server", {{"server_name", name}}); }
    HttpResult stop_server(const std::string& name) const { return post("/stop_server", {{"server_name", name}}); }
    HttpResult list_tools(const std::string& name) const { return post("/list_tools", {{"server_name", name}}); }
    HttpResult query(const json& names) const { return post("/query_server", {{"server_names", names}}); }
    HttpResult sync() const { return post("/sync_servers", json::object()); }
    HttpResult call(const std::string& tool, const json& params = json::object()) const {
        return post("/call_tool", {{"tool_name", tool}, {"params", params}});
    }

    // The "whoami" answer of an agent-tools server: {"tag", "pid", "args"} (tag null and pid -1
    // after a failed call, so that callers can go on comparing).
    json whoami(const std::string& server) const {
        const HttpResult reply = call(server + ".whoami");
        EXPECT_EQ(reply.status, 200) << reply.body;
        json answer = json::parse(reply.status == 200 ? reply.json_body()["result"].get<std::string>() : "{}");
        if (!answer.contains("tag")) answer["tag"] = nullptr;
        if (!answer.contains("pid")) answer["pid"] = -1;
        return answer;
    }

    std::size_t log_count(const std::string& text) const {
        const std::string log = service.log_text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }

    ServiceProcess service;
};

// The JSON text of a body, members in the order sent, for exact comparisons.
inline std::string compact(const HttpResult& reply) { return reply.json_body().dump(); }
inline std::string compact(const char* json_text) { return json::parse(json_text).dump(); }

}  // namespace qel::test
