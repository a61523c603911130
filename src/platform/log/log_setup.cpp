#include "platform/log/log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "platform/log/logging.hpp"
#include "platform/log/rotating_file_sink.hpp"
#include "platform/proc/environment.hpp"

namespace qel::log {

LevelChoice parse_level(std::string_view text) {
    std::string name(text);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    using spdlog::level::level_enum;
    struct Known {
        std::string_view name;
        level_enum level;
    };
    static constexpr Known known[] = {
        {"DEBUG", level_enum::debug}, {"INFO", level_enum::info},         {"WARNING", level_enum::warn},
        {"WARN", level_enum::warn},   {"ERROR", level_enum::err},         {"CRITICAL", level_enum::critical},
        {"FATAL", level_enum::critical}, {"NOTSET", level_enum::trace},
    };
    for (const auto& entry : known)
        if (entry.name == name) return {entry.level, name};
    return {level_enum::info, name};
}

std::filesystem::path log_directory(const std::filesystem::path& home) {
    return home / ".cache" / "quivon" / "qel-ai-agent";
}

void prepare_private_directory(const std::filesystem::path& directory) {
    std::error_code error;
    if (directory.has_parent_path()) {
        std::filesystem::create_directories(directory.parent_path(), error);
        if (error) throw std::system_error(error, "cannot create log directory " + directory.string());
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create log directory " + directory.string());
    // Opened without following a link, so the mode change lands on the directory we checked.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log directory " + directory.string() + " (it must not be a symbolic link)");
    struct stat info {};
    int failure = 0;
    if (::fstat(fd, &info) != 0) failure = errno;
    else if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0)
        failure = errno;
    ::close(fd);
    if (failure != 0)
        throw std::system_error(failure, std::generic_category(), "cannot restrict log directory " + directory.string());
}

}  // namespace qel::log

namespace qel {

std::shared_ptr<spdlog::logger> configure_logging() {
    const auto directory = log::log_directory(home_directory());
    log::prepare_private_directory(directory);

    const char* variable = std::getenv("LOG_LEVEL");
    const auto choice = log::parse_level(variable ? variable : "INFO");
    log::set_level(choice.level);
    log::add_sink(std::make_shared<log::RotatingFileSink>(directory / log::file_name, log::max_file_size,
                                                          log::max_backups));
    log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

    auto main_logger = log::get("main");
    main_logger->info("Log level set to: {}", choice.name);
    return main_logger;
}

}  // namespace qel
