#include "platform/proc/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/log/logging.hpp"

extern char** environ;

namespace qel {

std::filesystem::path home_directory() {
    // An empty HOME counts as unset: a relative path would put files under the working directory.
    if (auto home = environment_value("HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string compose_path(const std::optional<std::string>& uv_path, const std::optional<std::string>& node_path,
                         const std::optional<std::string>& path) {
    // An empty entry means the working directory to a PATH search: with PATH unset, "python3"
    // would run whatever ./python3 someone left in the service's working directory.
    std::string composed;
    const auto add_entries = [&](std::string_view list) {
        std::size_t start = 0;
        for (;;) {
            const auto end = list.find(':', start);
            const auto entry = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!entry.empty()) {
                if (!composed.empty()) composed += ':';
                composed += entry;
            }
            if (end == std::string_view::npos) return;
            start = end + 1;
        }
    };
    add_entries(uv_path.value_or(default_uv_path));
    add_entries(node_path.value_or(default_node_path));
    add_entries(path.value_or(""));
    return composed;
}

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

void setup_environment() {
    auto log = log::get("main");
    const auto uv_path = environment_value("UV_PATH").value_or(default_uv_path);
    const auto node_path = environment_value("NODE_PATH").value_or(default_node_path);
    ::setenv("PATH", compose_path(uv_path, node_path, environment_value("PATH")).c_str(), 1);
    log->info("Updated PATH with UV_PATH: {} and NODE_PATH: {}", uv_path, node_path);

    std::string names;
    for (const auto& name : environment_names()) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name);
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    log->info("Current environment variables: [{}]\tCurrent working directory {}", names,
              error ? std::string("(unknown)") : cwd.string());
}

}  // namespace qel
