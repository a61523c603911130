// The members of a server entry that say how a local server is started: its command, arguments
// and environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace qel {

// The parts of a local server entry, read the way the connect step uses them.
struct StdioLaunch {
    std::string command;
    std::vector<std::string> args;
    // This process's environment with the entry's "env" laid over it, in that order.
    std::vector<std::pair<std::string, std::string>> environment;
};
// Throws std::runtime_error naming the member at fault (a missing "command", "args" or "env" that
// is null or of the wrong kind). `base` is the environment to start from.
StdioLaunch read_stdio_launch(const json& server_info, const std::vector<std::pair<std::string, std::string>>& base);
// Why a local entry cannot be started, as its connect would find out (a "type" of a remote
// transport, a missing "command", "args" or "env" of the wrong kind, a value in "env" that is not
// text), so that a mistake is reported when the configuration is read, not only at first use;
// std::nullopt for an entry that can be started, a remote one and a value that is not an object.
std::optional<std::string> local_entry_problem(const json& server_info);

// This process's environment, in its own order.
std::vector<std::pair<std::string, std::string>> current_environment();

}  // namespace qel
