// Process-wide logging: the threshold from LOG_LEVEL, the rotating log file and standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace qel::log {

inline constexpr std::uintmax_t max_file_size = 10485760;
inline constexpr unsigned max_backups = 5;
inline constexpr const char* file_name = "qel-aiagent-mcp.log";

struct LevelChoice {
    spdlog::level::level_enum level;
    std::string name;  // the variable's text in upper case, as the start-up line reports it
};

// WARN and FATAL are accepted as their long names, NOTSET lets everything through, and any other
// text (the empty text included) selects INFO.
LevelChoice parse_level(std::string_view text);

// ".cache/quivon/qel-ai-agent" under the home directory.
std::filesystem::path log_directory(const std::filesystem::path& home);

// Makes `directory` (and missing parents) exist and keeps it to its owner: the log holds what
// the assistant sent to tools. An existing directory of ours is tightened to 0700; a symbolic
// link in its place is refused. Throws std::system_error.
void prepare_private_directory(const std::filesystem::path& directory);

}  // namespace qel::log

namespace qel {

// Creates the log directory, installs the file and standard-error sinks at the LOG_LEVEL threshold
// and logs "Log level set to: ..." through "main", which it returns. Throws (with a message fit for
// standard error) when the directory cannot be created or the file cannot be opened.
std::shared_ptr<spdlog::logger> configure_logging();

}  // namespace qel
