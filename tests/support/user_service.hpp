// The built service run as a given user, for tests about permissions: the tests run as root (of
// the machine, or of the user namespace support/isolated.sh makes for another user), which ignores
// them, so the service is started through setpriv as an unprivileged user (nobody by default) with
// a temporary HOME owned by that user.
//
//   UserService service;                          // nobody, fresh HOME owned by nobody
//   ASSERT_TRUE(service.start_and_wait_ready());  // /tmp/qel-ai-agent-65534/mcp/server.json names it
//   service.client().get("/ping");
//
// With uid 0 the service runs as root directly, so that a table can hold both kinds of rows.
// Like ServiceProcess it takes the machine-wide end-to-end lock first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files.hpp"
#include "http_client.hpp"

namespace qel::test {

using namespace std::chrono_literals;

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// "/tmp/qel-ai-agent-{uid}/mcp/server.json" of another user.
std::filesystem::path instance_file_of(uid_t uid);

class UserService {
   public:
    explicit UserService(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);
    // Kills the service if it still runs; removes the temporary HOME.
    ~UserService();
    UserService(const UserService&) = delete;
    UserService& operator=(const UserService&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::filesystem::path& home() const { return home_.path(); }
    void set_env(const std::string& name, const std::string& value) { environment_[name] = value; }
    std::filesystem::path log_file() const;
    // Creates the missing directories of `path` under HOME and gives them to the user.
    void make_user_directories(const std::filesystem::path& path) const;
    // Writes a file (creating parents) owned by the user.
    void write_user_file(const std::filesystem::path& path, std::string_view content) const;

    bool start();
    // Waits until the user's instance file names this process and GET /ping answers 200.
    bool wait_ready(std::chrono::milliseconds limit = 30s);
    bool start_and_wait_ready(std::chrono::milliseconds limit = 30s) { return start() && wait_ready(limit); }

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    HttpClient client() const { return HttpClient(port_); }
    bool running();
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
    std::optional<int> stop(int signal = SIGINT, std::chrono::milliseconds limit = 30s);

    std::string stderr_text() const { return read_file(home_ / "service.stderr"); }
    std::string log_text() const { return read_file(log_file()); }

   private:
    uid_t uid_;
    gid_t gid_;
    TempDir home_;
    std::map<std::string, std::string> environment_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<int> exit_status_;
};

}  // namespace qel::test
