// What the process file system tells about a running service: its live descendants, open
// descriptors and resident memory, for tests that check nothing is left behind or piles up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// Whether `pid` names a process that has not ended; a zombie (ended, not yet reaped) counts as
// ended, since the container's first process does not reap orphans.
bool process_alive(pid_t pid);

// The descendants of `pid` (children, their children, ...) that are alive in the sense above.
std::vector<pid_t> live_descendants(pid_t pid);

// The children of `pid` that have ended and were never reaped (<defunct>).
std::vector<pid_t> zombie_children(pid_t pid);

// How many descriptors `pid` holds open (entries of /proc/PID/fd), nullopt when it cannot be read.
std::optional<std::size_t> open_descriptor_count(pid_t pid);

// The resident set size of `pid` in KiB (VmRSS), nullopt when it cannot be read.
std::optional<std::size_t> resident_kib(pid_t pid);
// How far this process's peak resident memory (VmHWM) rose above what it held before while `work`
// ran, in KiB.
std::size_t peak_growth_kib(const std::function<void()>& work);
// Whether this build, and so the service it tests, runs under AddressSanitizer: its quarantine and
// shadow memory keep resident memory high and its runtime holds descriptors of its own, so bounds on
// either say nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool built_with_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool built_with_address_sanitizer = true;
#else
inline constexpr bool built_with_address_sanitizer = false;
#endif
#else
inline constexpr bool built_with_address_sanitizer = false;
#endif


// Whether one of `pid`'s open descriptors refers to `path`.
bool has_open_file(pid_t pid, const std::filesystem::path& path);

// Runs a shell command and returns what it printed on standard output.
std::string output_of(const std::string& command);

// The command line of `pid`, arguments joined by spaces ("" when it cannot be read).
std::string command_line(pid_t pid);

}  // namespace qel::test
