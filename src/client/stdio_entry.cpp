#include "client/stdio_entry.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "client/remote_entry.hpp"

extern char** environ;

namespace qel {

std::vector<std::pair<std::string, std::string>> current_environment() {
    std::vector<std::pair<std::string, std::string>> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text{*entry};
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

StdioLaunch read_stdio_launch(const json& server_info,
                              const std::vector<std::pair<std::string, std::string>>& base) {
    if (!server_info.is_object()) throw std::runtime_error("The server entry is not a JSON object");
    auto command = server_info.find("command");
    if (command == server_info.end())
        throw std::runtime_error("The server entry has neither a \"url\" nor a \"command\" member");
    if (!command->is_string())
        throw std::runtime_error(fmt::format("The \"command\" member of the server entry must be a string, not {}",
                                             command->type_name()));
    StdioLaunch launch{command->get<std::string>(), {}, base};

    if (auto args = server_info.find("args"); args != server_info.end()) {
        if (!args->is_array())
            throw std::runtime_error(
                fmt::format("The \"args\" member of the server entry must be a list of strings, not {}", args->type_name()));
        for (const auto& arg : *args) {
            if (!arg.is_string())
                throw std::runtime_error(fmt::format(
                    "The \"args\" member of the server entry must be a list of strings; it holds a {}", arg.type_name()));
            launch.args.push_back(arg.get<std::string>());
        }
    }

    if (auto env = server_info.find("env"); env != server_info.end()) {
        if (!env->is_object())
            throw std::runtime_error(fmt::format(
                "The \"env\" member of the server entry must be an object of strings, not {}", env->type_name()));
        for (const auto& [variable, value] : env->items()) {
            if (!value.is_string())
                throw std::runtime_error(fmt::format(
                    "The \"env\" member of the server entry must map names to strings; \"{}\" is a {}", variable,
                    value.type_name()));
            // (Captured by a name of its own: clang 14 cannot capture a structured binding.)
            auto existing = std::find_if(launch.environment.begin(), launch.environment.end(),
                                         [&name = variable](const auto& entry) { return entry.first == name; });
            if (existing != launch.environment.end())
                existing->second = value.get<std::string>();
            else
                launch.environment.emplace_back(variable, value.get<std::string>());
        }
    }
    return launch;
}

std::optional<std::string> local_entry_problem(const json& server_info) {
    // (A value that is not an object is listed like any other and fails when it is used.)
    if (!server_info.is_object() || remote_url_key(server_info)) return std::nullopt;
    try {
        check_local_entry_type(server_info);
        read_stdio_launch(server_info, {});
    } catch (const std::runtime_error& problem) {
        return std::string(problem.what());
    }
    return std::nullopt;
}

}  // namespace qel
