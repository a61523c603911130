#include "platform/proc/server_cgroups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/async/poll_until.hpp"
#include "platform/proc/unique_fd.hpp"

namespace qel::proc {
namespace {

std::mutex root_lock;
std::optional<std::filesystem::path> server_root;

bool write_text(const std::filesystem::path& file, std::string_view text) {
    const UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CLOEXEC)};
    return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool marked_delegated(const std::filesystem::path& directory) {
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8] = {};
        const ssize_t length = ::getxattr(directory.c_str(), name, value, sizeof value - 1);
        if (length == 1 && value[0] == '1') return true;
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> cgroup2_mount() {
    // "36 25 0:30 / /sys/fs/cgroup rw,... shared:9 - cgroup2 cgroup2 rw,..."
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mount_point;
        if (fields >> id >> parent >> device >> root >> mount_point) return std::filesystem::path(mount_point);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> delegated_cgroup() {
    const auto mount = cgroup2_mount();
    if (!mount) return std::nullopt;
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    while (std::getline(membership, line)) {
        if (!line.starts_with("0::")) continue;
        const std::string relative = line.substr(3);
        // The root of the hierarchy is never ours to divide.
        if (relative.empty() || relative == "/") return std::nullopt;
        const std::filesystem::path directory = *mount / std::filesystem::path(relative).relative_path();
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
        if (::access(directory.c_str(), W_OK) != 0 || !marked_delegated(directory)) return std::nullopt;
        return directory;
    }
    return std::nullopt;
}

void set_server_cgroup_root(std::optional<std::filesystem::path> root) {
    std::lock_guard lock{root_lock};
    server_root = std::move(root);
}

ServerCgroup ServerCgroup::create(spdlog::logger& log) {
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock{root_lock};
        root = server_root;
    }
    if (!root) return {};
    static std::atomic<unsigned> next{0};
    const auto directory = *root / fmt::format("mcp-server-{}-{}", ::getpid(), next++);
    if (::mkdir(directory.c_str(), 0755) != 0) {
        log.debug("No cgroup of its own for the server: cannot create {}: {}", directory.string(), std::strerror(errno));
        return {};
    }
    // Without cgroup.kill (Linux before 5.14) the cgroup could not end what it holds.
    if (::access((directory / "cgroup.kill").c_str(), W_OK) != 0) {
        ::rmdir(directory.c_str());
        return {};
    }
    return ServerCgroup(directory);
}

ServerCgroup::ServerCgroup(std::filesystem::path directory)
    : directory_(std::move(directory)), procs_file_((directory_ / "cgroup.procs").string()) {}

ServerCgroup::ServerCgroup(ServerCgroup&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), procs_file_(std::exchange(other.procs_file_, {})) {}

ServerCgroup& ServerCgroup::operator=(ServerCgroup&& other) noexcept {
    if (this != &other) {
        kill_all();
        remove();
        directory_ = std::exchange(other.directory_, {});
        procs_file_ = std::exchange(other.procs_file_, {});
    }
    return *this;
}

ServerCgroup::~ServerCgroup() {
    kill_all();
    remove();
}

void ServerCgroup::kill_all() const {
    if (!directory_.empty()) write_text(directory_ / "cgroup.kill", "1");
}

bool ServerCgroup::populated() const {
    std::ifstream events(directory_ / "cgroup.events");
    std::string key;
    int value = 0;
    while (events >> key >> value)
        if (key == "populated") return value != 0;
    return false;
}

void ServerCgroup::remove() {
    if (directory_.empty()) return;
    ::rmdir(directory_.c_str());  // fails while something is still in it; the kill ends that soon
    directory_.clear();
    procs_file_.clear();
}

awaitable<void> ServerCgroup::end(std::chrono::steady_clock::duration limit, spdlog::logger& log) {
    if (directory_.empty()) co_return;
    if (populated()) {
        log.debug("Ending the processes left in cgroup {}", directory_.string());
        kill_all();
        co_await poll_until([this] { return !populated(); }, limit);
    }
    remove();
}

}  // namespace qel::proc
