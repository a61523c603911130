// A cgroup of its own for each local server, where the service was given a cgroup to manage.
//
// A process group does not hold a server that starts a daemon in a session of its own; a cgroup
// does, and cgroup.kill ends everything in it at once. Under systemd with Delegate=yes (the user
// unit we install), the service's cgroup is ours to divide: each server gets a child cgroup that
// it moves into before it runs, and closing the server ends and removes that cgroup. Anywhere
// else (no delegation, cgroup v1, an older kernel) servers run as before.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "platform/async/asio.hpp"

namespace qel::proc {

// Where the cgroup v2 hierarchy is mounted, or nullopt.
std::optional<std::filesystem::path> cgroup2_mount();
// This process's cgroup when it was delegated to us (owned by us, writable, and marked by the
// service manager's "trusted.delegate" or "user.delegate" attribute), or nullopt.
std::optional<std::filesystem::path> delegated_cgroup();

// Where servers get cgroups of their own from now on; nullopt: nowhere.
void set_server_cgroup_root(std::optional<std::filesystem::path> root);

class ServerCgroup {
   public:
    // No cgroup: every operation does nothing.
    ServerCgroup() = default;
    // A new cgroup under the root set above, or none when no root is set or it cannot be made
    // (said at debug level: the server then runs without).
    static ServerCgroup create(spdlog::logger& log);

    ServerCgroup(ServerCgroup&& other) noexcept;
    ServerCgroup& operator=(ServerCgroup&& other) noexcept;
    ServerCgroup(const ServerCgroup&) = delete;
    ServerCgroup& operator=(const ServerCgroup&) = delete;
    // Kills what is left and removes the directory, without waiting.
    ~ServerCgroup();

    // The file a process writes "0" to in order to move itself in; empty without a cgroup.
    const std::string& procs_file() const { return procs_file_; }

    // Ends every process still in it (cgroup.kill), waits at most `limit` for it to empty, and
    // removes it.
    awaitable<void> end(std::chrono::steady_clock::duration limit, spdlog::logger& log);
    // cgroup.kill without waiting.
    void kill_all() const;

   private:
    explicit ServerCgroup(std::filesystem::path directory);
    bool populated() const;
    void remove();

    std::filesystem::path directory_;
    std::string procs_file_;
};

}  // namespace qel::proc
