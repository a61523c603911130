#include "service_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wait.hpp"

extern char** environ;

namespace qel::test {

std::filesystem::path service_binary() {
    const char* path = std::getenv("QEL_SERVICE_BINARY");
    return path ? path : QEL_BUILT_SERVICE_BINARY;
}

std::filesystem::path peers_dir() {
    const char* path = std::getenv("QEL_PEERS_DIR");
    return path ? path : QEL_SOURCE_PEERS_DIR;
}

std::filesystem::path instance_file() {
    return std::filesystem::path("/tmp") / ("qel-ai-agent-" + std::to_string(::getuid())) / "mcp" / "server.json";
}

std::optional<InstanceInfo> read_instance_file() {
    auto document = json::parse(read_file(instance_file()), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto ip = document.find("ip");
    auto port = document.find("port");
    auto pid = document.find("pid");
    if (ip == document.end() || !ip->is_string() || port == document.end() || !port->is_number_integer() ||
        pid == document.end() || !pid->is_number_integer())
        return std::nullopt;
    return InstanceInfo{ip->get<std::string>(), port->get<int>(), pid->get<long>()};
}

void hold_instance_lock() {
    static const int fd = [] {
        const auto path = "/tmp/qel-ai-agent-e2e-" + std::to_string(::getuid()) + ".lock";
        const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (opened < 0 || ::flock(opened, LOCK_EX) != 0) ADD_FAILURE() << "cannot take the end-to-end lock " << path;
        return opened;
    }();
    (void)fd;
}

pid_t spawn_service(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& home) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto out = (home / "service.stdout").string();
    const auto err = (home / "service.stderr").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        ADD_FAILURE() << "cannot start " << arguments.front() << ": " << std::strerror(result);
        return -1;
    }
    return pid;
}

ServiceProcess::ServiceProcess() {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment_[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const char* name : {"LOG_LEVEL", "AGENT_SERVER_PORT", "UV_PATH", "NODE_PATH"}) environment_.erase(name);
    environment_["HOME"] = home_.path().string();
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        // The group also holds the MCP servers the service started.
        ::kill(-pid_, SIGKILL);
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_exit(30s);
        }
    }
}

std::filesystem::path ServiceProcess::log_file() const {
    return home_.path() / ".cache" / "quivon" / "qel-ai-agent" / "qel-aiagent-mcp.log";
}

bool ServiceProcess::start() {
    hold_instance_lock();
    const auto binary = service_binary();
    if (binary.empty()) {
        ADD_FAILURE() << "QEL_SERVICE_BINARY is not set";
        return false;
    }
    exit_status_.reset();
    port_ = 0;
    pid_ = spawn_service({binary.string()}, environment_, home_.path());
    return pid_ > 0;
}

bool ServiceProcess::wait_ready(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            if (!running()) return true;
            auto info = read_instance_file();
            if (!info || info->pid != pid_ || info->port == 0) return false;
            HttpClient probe(info->port);
            probe.timeout = 2s;
            if (probe.get("/ping").status != 200) return false;
            port_ = info->port;
            return true;
        },
        limit) && port_ != 0 && running();
}

bool ServiceProcess::running() {
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) return true;
    if (result == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else exit_status_ = -1;
    return false;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    eventually([&] { return !running(); }, limit);
    return exit_status_;
}

void ServiceProcess::send_signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ServiceProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (running()) send_signal(signal);
    return wait_exit(limit);
}

bool ServiceProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
    return eventually([&] { return log_text().find(text) != std::string::npos; }, limit);
}

}  // namespace qel::test
