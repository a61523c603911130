#include "client/remote_entry.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "client/task_manager.hpp"
#include "platform/ascii.hpp"
#include "platform/log/log_text.hpp"

namespace qel {
namespace {

// Configuration text may be anything: keep what goes into a message short and on one line.
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 100)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    if (text.size() > 100) out += "...";
    return out;
}

// "type", or its other spelling "transport"; std::nullopt when the entry names none.
std::optional<std::string> entry_type(const json& server_info) {
    for (const char* key : {"type", "transport"}) {
        auto member = server_info.find(key);
        if (member == server_info.end()) continue;
        if (!member->is_string())
            throw std::runtime_error(
                fmt::format("The \"{}\" member of the server entry must be a string, not {}", key, member->type_name()));
        return member->get<std::string>();
    }
    return std::nullopt;
}

std::string unknown_type(const std::string& value) {
    return fmt::format(
        "Unknown transport type \"{}\" in the server entry: use \"sse\" or \"http\" (also \"streamable-http\", "
        "\"streamableHttp\") with a \"url\", or \"stdio\" with a \"command\"",
        shown(value));
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers that frame the message or belong to the connection: ours to set.
bool reserved_header(const std::string& name) {
    static constexpr std::array<std::string_view, 9> reserved = {
        "host", "content-length", "transfer-encoding", "connection", "upgrade", "te", "trailer", "keep-alive",
        "proxy-connection"};
    const std::string lowered = ascii_lower(name);
    return std::find(reserved.begin(), reserved.end(), lowered) != reserved.end();
}

}  // namespace

std::string expand_variables(const std::string& value, const std::string& header, const EnvironmentLookup& environment) {
    std::string out;
    std::size_t at = 0;
    while (at < value.size()) {
        std::size_t start = value.find("${", at);
        if (start == std::string::npos) break;
        std::size_t end = value.find('}', start + 2);
        if (end == std::string::npos) break;
        std::string name = value.substr(start + 2, end - start - 2);
        if (name.rfind("env:", 0) == 0) name.erase(0, 4);
        out.append(value, at, start - at);
        auto found = environment(name);
        if (!found)
            throw std::runtime_error(fmt::format(
                "The environment variable \"{}\" used in the header \"{}\" of the server entry is not set", shown(name),
                header));
        out += *found;
        at = end + 1;
    }
    out.append(value, at, std::string::npos);
    return out;
}

const char* remote_url_key(const json& server_info) {
    if (!server_info.is_object()) return nullptr;
    for (const char* key : {"url", "serverUrl", "httpUrl"})
        if (server_info.contains(key)) return key;
    return nullptr;
}

mcp::RemoteOptions read_remote_entry(const json& server_info, const EnvironmentLookup& environment) {
    mcp::RemoteOptions options;
    const char* key = remote_url_key(server_info);
    if (key == nullptr) throw std::runtime_error("The server entry has no \"url\" member");
    const json& url = server_info[key];
    if (!url.is_string())
        throw std::runtime_error(
            fmt::format("The \"{}\" member of the server entry must be a string, not {}", key, url.type_name()));
    options.url = url.get<std::string>();

    if (auto type = entry_type(server_info)) {
        const std::string value = ascii_lower(*type);
        if (value == "sse")
            options.kind = mcp::RemoteKind::sse;
        else if (value == "http" || value == "streamable-http" || value == "streamablehttp")
            options.kind = mcp::RemoteKind::streamable_http;
        else
            throw std::runtime_error(unknown_type(*type));
    }

    if (auto headers = server_info.find("headers"); headers != server_info.end() && !headers->is_null()) {
        if (!headers->is_object())
            throw std::runtime_error(fmt::format(
                "The \"headers\" member of the server entry must be an object of strings, not {}", headers->type_name()));
        for (const auto& [name, value] : headers->items()) {
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
                throw std::runtime_error(fmt::format("The header name \"{}\" of the server entry is not valid", shown(name)));
            if (reserved_header(name))
                throw std::runtime_error(
                    fmt::format("The header \"{}\" of the server entry cannot be set: the connection sets it", name));
            if (!value.is_string())
                throw std::runtime_error(fmt::format(
                    "The header \"{}\" of the server entry must have a string value, not {}", name, value.type_name()));
            std::string expanded = expand_variables(value.get<std::string>(), name, environment);
            // A line break would let the value add headers or requests of its own.
            if (expanded.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                throw std::runtime_error(
                    fmt::format("The value of the header \"{}\" of the server entry holds a line break", name));
            options.headers.emplace_back(name, std::move(expanded));
        }
    }
    return options;
}

void check_local_entry_type(const json& server_info) {
    auto type = entry_type(server_info);
    if (!type || ascii_lower(*type) == "stdio") return;
    const std::string value = ascii_lower(*type);
    if (value == "sse" || value == "http" || value == "streamable-http" || value == "streamablehttp")
        throw std::runtime_error(
            fmt::format("The server entry's transport type \"{}\" needs a \"url\" member", shown(*type)));
    throw std::runtime_error(unknown_type(*type));
}

std::string header_names(const mcp::HeaderList& headers) {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const auto& header : headers) names.push_back(header.first);
    return log::format_text_list(names);
}

}  // namespace qel
