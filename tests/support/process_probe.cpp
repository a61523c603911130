#include "process_probe.hpp"

#include <malloc.h>
#include <unistd.h>

#include "files.hpp"
#include "platform/proc/proc_file.hpp"

#include <cstdio>
#include <map>
#include <sstream>

namespace qel::test {
namespace fs = std::filesystem;

// Processes end while the probe looks at them: a stream's read would throw "No such process"
// then, so /proc is read with the service's own readers, which never throw.

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    const auto fields = proc::read_process_stat(pid);
    return fields && fields->state != 'Z' && fields->state != 'X';
}

std::vector<pid_t> live_descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t child = static_cast<pid_t>(std::stol(name));
        const auto fields = proc::read_process_stat(child);
        if (fields && fields->state != 'Z' && fields->state != 'X') children.emplace(fields->parent, child);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

std::vector<pid_t> zombie_children(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t child = static_cast<pid_t>(std::stol(name));
        const auto fields = proc::read_process_stat(child);
        if (fields && fields->parent == pid && fields->state == 'Z') found.push_back(child);
    }
    return found;
}

std::optional<std::size_t> open_descriptor_count(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    if (error) return std::nullopt;
    return count;
}

namespace {

// A "Name:  N kB" line of /proc/PID/status.
std::optional<std::size_t> status_kib(pid_t pid, std::string_view field) {
    std::istringstream file(proc::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        std::istringstream value(line.substr(field.size() + 1));
        std::size_t kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

std::size_t peak_growth_kib(const std::function<void()>& work) {
    ::malloc_trim(0);
    write_file("/proc/self/clear_refs", "5");  // the peak starts again from the current size
    const std::size_t before = resident_kib(::getpid()).value_or(0);
    work();
    const std::size_t peak = status_kib(::getpid(), "VmHWM").value_or(0);
    return peak > before ? peak - before : 0;
}

bool has_open_file(pid_t pid, const fs::path& path) {
    std::error_code error;
    const fs::path wanted = fs::weakly_canonical(path, error);
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (fs::read_symlink(it->path(), ignored) == wanted) return true;
    }
    return false;
}

std::string command_line(pid_t pid) {
    std::string text = proc::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

std::string output_of(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

}  // namespace qel::test
