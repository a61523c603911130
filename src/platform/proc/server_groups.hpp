// What a service that dies without closing its servers leaves behind, and how the next one ends it.
//
// The kernel ends each server process when the service dies (its death signal), but what a
// server started in its own process group (an npx tree, a command run by a tool) lives on. Each
// server's group is therefore recorded, with its leader's start time, in a directory of the
// instance; the next start ends the groups a dead instance recorded, only where the group's
// processes are still those that were recorded (same group id, started no earlier than the
// recorded leader, ours), so that a reused process id is never hit.
//
// Descendants that leave their group and session (a daemon that double-forks) come back to the
// service, which is a child subreaper; they are reaped when they end and ended at shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <sys/types.h>

#include "platform/async/asio.hpp"

namespace spdlog {
class logger;
}

namespace qel::proc {

// Where records are kept ("" keeps none). Creates the directory owner-only; a directory that is
// a link or not ours is not used (logged as a warning).
void set_server_group_dir(const std::filesystem::path& directory, spdlog::logger& log);

// A server's process group (its leader's pid) started / closed by this service.
void record_server_group(pid_t pgid);
void forget_server_group(pid_t pgid);

// Ends the recorded groups of a dead instance (SIGKILL to the processes that still match) and
// removes their records; returns how many processes were signalled.
std::size_t end_leftover_server_groups(spdlog::logger& log);

// The start time of a process in clock ticks since boot, or -1.
long long process_start_time(pid_t pid);

// Makes this process a child subreaper and reaps, from now on, every child that ends and that
// no process object waits for (note_owned_child / forget_owned_child name those).
void become_subreaper(asio::any_io_executor executor, spdlog::logger& log);
void note_owned_child(pid_t pid);
void forget_owned_child(pid_t pid);

// Our live children that we did not start ourselves (adopted orphans).
std::vector<pid_t> adopted_children();

// Ends the adopted children and their groups: SIGTERM, then SIGKILL after `grace`.
awaitable<void> end_adopted_children(spdlog::logger& log, std::chrono::steady_clock::duration grace);

}  // namespace qel::proc
