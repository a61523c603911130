#include "platform/proc/server_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/async/poll_until.hpp"
#include "platform/proc/proc_file.hpp"

namespace qel::proc {
namespace {

// The open records directory, or -1.
int records_fd = -1;
std::set<pid_t> owned_children;
// Only a subreaper adopts orphans. A process that never became one (a test, a fuzz target) may
// have children of its own, a sanitizer's symbolizer for one, that are not ours to end.
bool adopting = false;

struct ProcessInfo : ProcessStat {
    pid_t pid = 0;
    uid_t uid = 0;
};

std::optional<ProcessInfo> read_process(pid_t pid) {
    struct stat owner {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0) return std::nullopt;
    const auto stat = read_process_stat(pid);
    if (!stat) return std::nullopt;
    ProcessInfo info{*stat};
    info.pid = pid;
    info.uid = owner.st_uid;
    return info;
}

std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc{} || end != name.data() + name.size()) continue;
        if (auto info = read_process(pid)) found.push_back(*info);
    }
    return found;
}

std::string read_record(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void reap_unowned() {
    const pid_t self = ::getpid();
    for (const ProcessInfo& process : all_processes()) {
        if (process.parent != self || process.state != 'Z' || owned_children.count(process.pid)) continue;
        ::waitpid(process.pid, nullptr, WNOHANG);
    }
}

awaitable<void> reap_loop(std::shared_ptr<asio::signal_set> signals) {
    for (;;) {
        auto [error, number] = co_await signals->async_wait(use_nothrow_awaitable);
        (void)number;
        if (error == asio::error::operation_aborted) co_return;
        reap_unowned();
    }
}

}  // namespace

void set_server_group_dir(const std::filesystem::path& directory, spdlog::logger& log) {
    if (records_fd >= 0) {
        ::close(records_fd);
        records_fd = -1;
    }
    if (directory.empty()) return;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        log.warn("Cannot create {} to record server process groups: {}", directory.string(), std::strerror(errno));
        return;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        log.warn("Not recording server process groups in {}: it must be a private directory of ours",
                 directory.string());
        if (fd >= 0) ::close(fd);
        return;
    }
    records_fd = fd;
}

long long process_start_time(pid_t pid) {
    const auto info = read_process(pid);
    return info ? info->start : -1;
}

void record_server_group(pid_t pgid) {
    if (records_fd < 0 || pgid <= 0) return;
    const std::string name = std::to_string(pgid);
    const int fd = ::openat(records_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = fmt::format("{} {}\n", pgid, process_start_time(pgid));
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void forget_server_group(pid_t pgid) {
    if (records_fd < 0 || pgid <= 0) return;
    ::unlinkat(records_fd, std::to_string(pgid).c_str(), 0);
}

std::size_t end_leftover_server_groups(spdlog::logger& log) {
    if (records_fd < 0) return 0;
    const int listing = ::dup(records_fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        return 0;
    }
    struct Record {
        std::string name;
        pid_t group = 0;
        long long start = -1;
    };
    std::vector<Record> records;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        Record record{entry->d_name};
        std::istringstream fields(read_record(records_fd, entry->d_name));
        if (!(fields >> record.group >> record.start)) record.group = 0;
        records.push_back(std::move(record));
    }
    ::closedir(dir);
    if (records.empty()) return 0;

    const std::vector<ProcessInfo> processes = all_processes();
    const pid_t self = ::getpid();
    const uid_t uid = ::geteuid();
    std::size_t signalled = 0;
    for (const Record& record : records) {
        ::unlinkat(records_fd, record.name.c_str(), 0);
        if (record.group <= 1 || record.start < 0) continue;
        // A process that now holds the leader's pid but started at another time is someone else:
        // the group id was reused, so the group is not the one recorded.
        const auto leader = std::find_if(processes.begin(), processes.end(),
                                         [&](const ProcessInfo& p) { return p.pid == record.group; });
        if (leader != processes.end() && leader->start != record.start) continue;
        for (const ProcessInfo& process : processes) {
            if (process.group != record.group || process.pid == self || process.uid != uid) continue;
            if (process.start < record.start || process.state == 'Z' || process.state == 'X') continue;
            if (::kill(process.pid, SIGKILL) == 0) ++signalled;
        }
    }
    if (signalled > 0)
        log.info("Ended {} process(es) left behind by servers of an instance that did not stop", signalled);
    return signalled;
}

void become_subreaper(asio::any_io_executor executor, spdlog::logger& log) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        log.warn("Cannot become a child subreaper: {}", std::strerror(errno));
        return;
    }
    adopting = true;
    auto signals = std::make_shared<asio::signal_set>(executor, SIGCHLD);
    asio::co_spawn(executor, reap_loop(signals), asio::detached);
    reap_unowned();
}

void note_owned_child(pid_t pid) { owned_children.insert(pid); }
void forget_owned_child(pid_t pid) { owned_children.erase(pid); }

std::vector<pid_t> adopted_children() {
    std::vector<pid_t> found;
    if (!adopting) return found;
    const pid_t self = ::getpid();
    for (const ProcessInfo& process : all_processes()) {
        if (process.parent == self && process.state != 'Z' && process.state != 'X' &&
            !owned_children.count(process.pid))
            found.push_back(process.pid);
    }
    return found;
}

awaitable<void> end_adopted_children(spdlog::logger& log, std::chrono::steady_clock::duration grace) {
    std::vector<pid_t> adopted = adopted_children();
    if (adopted.empty()) co_return;
    log.info("Ending {} process(es) that servers left behind", adopted.size());
    // A daemon leads a session and group of its own: end what it started with it.
    const auto signal_all = [&](int number) {
        for (pid_t pid : adopted) {
            if (::getpgid(pid) == pid) ::kill(-pid, number);
            ::kill(pid, number);
        }
    };
    signal_all(SIGTERM);
    const auto all_ended = [&adopted] {
        reap_unowned();
        adopted = adopted_children();
        return adopted.empty();
    };
    if (co_await poll_until(all_ended, grace)) co_return;
    signal_all(SIGKILL);
    reap_unowned();
}

}  // namespace qel::proc
