// The process environment: the home directory, and the PATH that every MCP server child inherits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel {

inline constexpr const char* default_uv_path = "/usr/lib/qel-ai-agent/uv";
inline constexpr const char* default_node_path = "/usr/lib/qel-ai-agent/node/bin";

// $HOME, or the password database's entry for the real user when HOME is unset or empty. Every
// per-user path (log, configuration, settings, instance) is formed under this one answer.
std::filesystem::path home_directory();

// "{uv}:{node}:{path}" with the defaults for absent variables (an empty variable is not replaced by
// its default), leaving out every empty entry: an empty entry would search the working directory.
std::string compose_path(const std::optional<std::string>& uv_path, const std::optional<std::string>& node_path,
                         const std::optional<std::string>& path);

// The value of a variable, or nullopt when it is absent (empty is not absent).
std::optional<std::string> environment_value(const char* name);

// The names of every variable in the process environment, in the environment's order.
std::vector<std::string> environment_names();

// Puts the bundled uv and Node directories in front of PATH and logs what it did (names only,
// never values: the environment may hold secrets).
void setup_environment();

}  // namespace qel
