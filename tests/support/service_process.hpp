// The built service binary as a child process with a temporary HOME, for end-to-end tests.
//
//   ServiceProcess service;                       // fresh HOME, service variables unset
//   service.set_env("LOG_LEVEL", "DEBUG");
//   ASSERT_TRUE(service.start_and_wait_ready());  // instance file names it and /ping answers
//   auto reply = service.client().post_json("/list_servers", R"({"agent_name": "default-agent"})");
//   EXPECT_EQ(service.stop(), 0);                 // SIGINT, then the exit status
//
// The instance file's path is fixed per user, so every test process that starts a service first
// takes a lock in /tmp (held until the test process ends). Isolated (support/isolated.sh), each
// test has a /tmp and so a lock of its own; where the tests share the machine's /tmp, end-to-end
// tests of several build trees never run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "http_client.hpp"

namespace qel::test {

using namespace std::chrono_literals;

// QEL_SERVICE_BINARY and QEL_PEERS_DIR, or else the binary of this build and tests/peers of this source tree.
std::filesystem::path service_binary();
std::filesystem::path peers_dir();

// Starts `arguments` (the program first) the way the tests start the service: stdin from /dev/null,
// stdout and stderr into service.stdout and service.stderr under `home`, a process group of its own,
// default signal handling and exactly `environment`. The pid, or -1 after a test failure.
pid_t spawn_service(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& home);

// "/tmp/qel-ai-agent-{uid}/mcp/server.json".
std::filesystem::path instance_file();

struct InstanceInfo {
    std::string ip;
    int port = 0;
    long pid = 0;
};
// The instance file's members, or nullopt when it is missing or not of that shape.
std::optional<InstanceInfo> read_instance_file();

// Takes the machine-wide end-to-end lock for the rest of this process (ServiceProcess does it;
// call it yourself before touching the instance file without one).
void hold_instance_lock();

class ServiceProcess {
   public:
    // A temporary HOME; the environment is this process's with HOME replaced and LOG_LEVEL,
    // AGENT_SERVER_PORT, UV_PATH and NODE_PATH removed.
    ServiceProcess();
    // Kills the service's whole process group if it still runs; removes the temporary HOME.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::filesystem::path& home() const { return home_.path(); }
    void set_env(const std::string& name, const std::string& value) { environment_[name] = value; }
    void unset_env(const std::string& name) { environment_.erase(name); }
    // "~/.cache/quivon/qel-ai-agent/qel-aiagent-mcp.log" of the temporary HOME.
    std::filesystem::path log_file() const;

    // Starts the binary (its own process group, stdin from /dev/null, stdout and stderr to files).
    // Fails the test and returns false when it cannot be started.
    bool start();
    // Waits until the instance file names this process and GET /ping answers 200.
    // False when the time runs out or the process ends first.
    bool wait_ready(std::chrono::milliseconds limit = 30s);
    bool start_and_wait_ready(std::chrono::milliseconds limit = 30s) { return start() && wait_ready(limit); }

    pid_t pid() const { return pid_; }
    // The port from the instance file as wait_ready() saw it.
    int port() const { return port_; }
    HttpClient client() const { return HttpClient(port_); }

    // Whether the process has not ended yet (reaps it when it has).
    bool running();
    // The exit status (128 + n when ended by signal n), or nullopt when still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
    // Sends `signal` and waits for the exit status.
    std::optional<int> stop(int signal = SIGINT, std::chrono::milliseconds limit = 30s);
    void send_signal(int signal) const;

    std::string stdout_text() const { return read_file(home_ / "service.stdout"); }
    std::string stderr_text() const { return read_file(home_ / "service.stderr"); }
    std::string log_text() const { return read_file(log_file()); }
    // Polls the log file for a line containing `text`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 30s) const;

   private:
    TempDir home_;
    std::map<std::string, std::string> environment_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<int> exit_status_;
};

}  // namespace qel::test
