#include "user_service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "service_process.hpp"
#include "wait.hpp"

extern char** environ;

namespace qel::test {
namespace fs = std::filesystem;

fs::path instance_file_of(uid_t uid) {
    return fs::path("/tmp") / ("qel-ai-agent-" + std::to_string(uid)) / "mcp" / "server.json";
}

UserService::UserService(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment_[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const char* name : {"LOG_LEVEL", "AGENT_SERVER_PORT", "UV_PATH", "NODE_PATH"}) environment_.erase(name);
    environment_["HOME"] = home_.path().string();
    if (::chown(home_.path().c_str(), uid_, gid_) != 0) ADD_FAILURE() << "cannot give " << home_.path() << " to " << uid_;
}

UserService::~UserService() {
    if (pid_ > 0 && running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait_exit(30s);
    }
}

fs::path UserService::log_file() const { return home_.path() / ".cache/quivon/qel-ai-agent/qel-aiagent-mcp.log"; }

void UserService::make_user_directories(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(home_.path());
    fs::path current = home_.path();
    for (const auto& part : relative) {
        current /= part;
        std::error_code error;
        if (fs::create_directory(current, error) && ::chown(current.c_str(), uid_, gid_) != 0)
            ADD_FAILURE() << "cannot give " << current << " to " << uid_;
    }
}

void UserService::write_user_file(const fs::path& path, std::string_view content) const {
    make_user_directories(path.parent_path());
    write_file(path, content);
    if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "cannot give " << path << " to " << uid_;
}

bool UserService::start() {
    hold_instance_lock();
    std::vector<std::string> arguments;
    if (uid_ != 0)
        arguments = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                     "--clear-groups", "--"};
    arguments.push_back(service_binary().string());
    exit_status_.reset();
    port_ = 0;
    pid_ = spawn_service(std::move(arguments), environment_, home_.path());
    return pid_ > 0;
}

bool UserService::wait_ready(std::chrono::milliseconds limit) {
    const fs::path instance = instance_file_of(uid_);
    return eventually(
               [&] {
                   if (!running()) return true;
                   auto document = json::parse(read_file(instance), nullptr, false);
                   if (document.is_discarded() || !document.is_object() || !document.contains("pid") ||
                       !document.contains("port") || document["pid"] != pid_ || !document["port"].is_number_integer())
                       return false;
                   const int port = document["port"].get<int>();
                   HttpClient probe(port);
                   probe.timeout = 2s;
                   if (probe.get("/ping").status != 200) return false;
                   port_ = port;
                   return true;
               },
               limit) &&
           port_ != 0 && running();
}

bool UserService::running() {
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    if (result == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else exit_status_ = -1;
    return false;
}

std::optional<int> UserService::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    eventually([&] { return !running(); }, limit);
    return exit_status_;
}

std::optional<int> UserService::stop(int signal, std::chrono::milliseconds limit) {
    if (running()) ::kill(pid_, signal);
    return wait_exit(limit);
}

}  // namespace qel::test
