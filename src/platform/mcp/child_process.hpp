// Starting a local MCP server: the command looked up like execvp does, but on the PATH of the
// child's own environment; exactly the given environment; no shell; its own process group; its
// standard streams on pipes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <type_traits>

// Boost 1.81 Process v2 uses these without including them.
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>

#include "platform/async/asio.hpp"

namespace qel::mcp {

namespace process_v2 = boost::process::v2;

using Environment = std::map<std::string, std::string>;

struct ChildPipes {
    explicit ChildPipes(const asio::any_io_executor& executor) : in(executor), out(executor), err(executor) {}
    asio::writable_pipe in;
    asio::readable_pipe out;
    asio::readable_pipe err;
};

// Starts the child as the leader of a new process group (its pid is the group id). argv[0] is
// `command` as given. With `cgroup_procs` ("cgroup.procs" of a cgroup), the child moves itself into
// that cgroup first. Throws TransportError "Failed to start process "<command>": <reason>".
process_v2::process start_child(const asio::any_io_executor& executor, const std::string& command,
                                const std::vector<std::string>& args, const Environment& environment,
                                ChildPipes& pipes, const std::string& cgroup_procs = {});

// The live processes (zombies left out: they have ended, whoever reaps them) of a process group.
std::vector<int> process_group_members(int pgid);

// Whether every process of the group has ended within `limit`. It looks every 20 ms: the members
// are not our children (or not only), so there is nothing to wait on.
awaitable<bool> process_group_ends_within(int pgid, std::chrono::steady_clock::duration limit);

// "exited with status 3", "was killed by signal 9 (Killed)": a wait status for messages.
std::string describe_wait_status(int status);

}  // namespace qel::mcp
