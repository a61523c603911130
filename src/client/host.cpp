#include "client/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "client/limits.hpp"
#include "client/stdio_entry.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/json_limits.hpp"
#include "platform/json_parse.hpp"
#include "platform/log/logging.hpp"
#include "util/config_file.hpp"
#include "util/error_utils.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> host_log() {
    static const auto instance = log::get("host");
    return instance;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The directory made absolute against the working directory and normalised, for the log.
std::string absolute_display(const std::string& config_dir) {
    // Purely for display, so an error falls back to the text as configured. The normalising is
    // lexical and does not resolve links: "conf/../servers/" under /home/x becomes
    // "/home/x/servers".
    std::error_code ec;
    fs::path absolute = fs::absolute(config_dir, ec);
    if (ec) return config_dir;
    std::string text = absolute.lexically_normal().string();
    // The root directory keeps its slash.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Strict JSON in UTF-8; a byte-order mark is not UTF-8 text here (the parser would skip it silently).
json parse_config_text(const std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("unexpected UTF-8 byte-order mark at the start of the file");
    // Every later copy, comparison or listing of the entries would recurse as deep as the file nests.
    if (json_too_deep(text))
        throw std::runtime_error("JSON nested more than " + std::to_string(max_untrusted_json_depth) + " levels deep");
    std::string error;
    auto parsed = parse_json_text(text, &error);
    // The parser reports errors by value; throwing lets the scan log them together with the file
    // path.
    if (!parsed) throw std::runtime_error(error);
    return std::move(*parsed);
}

json result_record(bool success, const std::string& text) {
    // The text goes under "message" on success and under "error" on failure, so a record holds
    // just one of the two keys.
    return json{{"success", success}, {success ? "message" : "error", text}};
}

}  // namespace

// Keys the result by file name without its extension. For a name found in several directories, the
// last one that parses wins. Problems with a directory or a file are logged and skipped, so one
// bad file does not hide the others.
ServerTable MCPHost::scan_server_files(const ConfigDirs& config_dirs) {
    ServerTable configs;
    for (const std::string& config_dir : config_dirs.paths()) {
        host_log()->info("Scanning for server configs in: {}", absolute_display(config_dir));
        std::error_code ec;
        if (!fs::exists(config_dir, ec) || ec) {
            host_log()->warn("Config directory {} not found, skipping", config_dir);
            continue;
        }
        fs::directory_iterator entries(config_dir, ec);
        if (ec) {
            host_log()->warn("Config directory {} cannot be listed, skipping: {}", config_dir, ec.message());
            continue;
        }
        // A failing increment turns the iterator into the end value, which stops the loop; the
        // check of ec after it tells that apart from a complete listing.
        for (; entries != fs::directory_iterator(); entries.increment(ec)) {
            const std::string entry_name = entries->path().filename().string();
            if (!ends_with(entry_name, ".json")) continue;
            const std::string filepath =
                ends_with(config_dir, "/") ? config_dir + entry_name : config_dir + "/" + entry_name;
            // Removes the five characters of ".json", so "work.json" becomes "work".
            const std::string base_name = entry_name.substr(0, entry_name.size() - 5);
            try {
                // Said once the file is open (a FIFO or a device does not count) and before the
                // parse, so it is said even when the later file turns out invalid or too large.
                const std::string text = read_config_file(filepath, [&] {
                    if (configs.count(base_name) != 0) {
                        host_log()->warn("file {} config found in multiple directories, using config from {}", base_name,
                                       config_dir);
                    }
                });
                // The right side is evaluated before the table is touched. A file that fails to
                // parse therefore adds no empty entry and leaves an earlier directory's version in
                // place.
                configs[base_name] = parse_config_text(text);
                host_log()->debug("Loaded config from {}", filepath);
            } catch (const std::exception& error) {
                host_log()->error("Failed to load config from {}: {}", filepath, error.what());
            }
        }
        if (ec) host_log()->warn("Config directory {} could not be listed completely: {}", config_dir, ec.message());
    }
    return configs;
}

ServerTable MCPHost::scan_servers(const ConfigDirs& config_dirs) {
    ServerTable found;
    for (const auto& [file_name, config] : scan_server_files(config_dirs)) {
        const json* declared = nullptr;
        if (config.is_object()) {
            const auto it = config.find("mcpServers");
            if (it != config.end() && it->is_object() && !it->empty()) declared = &*it;
        }
        if (declared == nullptr) {
            host_log()->warn("No MCP Server in file {}", file_name);
            continue;
        }
        for (const auto& [name, entry] : declared->items()) {
            // Files written for other MCP clients switch servers off this way; such a server is
            // absent here (a later file's switched-off entry hides an earlier one of the name).
            if (entry.is_object()) {
                const auto disabled = entry.find("disabled");
                if (disabled != entry.end() && disabled->is_boolean() && disabled->get<bool>()) {
                    found.erase(name);
                    host_log()->info("Skipping disabled server {} in file {}", name, file_name);
                    continue;
                }
            }
            found[name] = entry;
            host_log()->info("Get server {} in file {}", name, file_name);
            // Still listed: its entry fails with this reason when used.
            if (const auto problem = local_entry_problem(entry))
                host_log()->warn("Server {} in file {} cannot be started: {}", name, file_name, *problem);
        }
    }
    return found;
}

awaitable<json> MCPHost::start_server(std::string server_name) {
    std::exception_ptr failure;
    try {
        if (const auto it = mcp_clients.find(server_name); it != mcp_clients.end()) {
            // The copied pointer keeps the client alive during the ping, even if its table entry
            // is removed meanwhile.
            const std::shared_ptr<MCPClient> running = it->second;
            const std::exception_ptr ping_failure = co_await ping_client(running);
            if (!ping_failure) co_return result_record(true, "Server is already running.");
            co_await pass_on_cancellation(ping_failure);
            host_log()->warn("server {} exists but not working, restarting...", server_name);
            // The result is not examined: stop_server removes the table entry even when the
            // cleanup fails, so the restart can go on.
            co_await MCPHost::stop_server(server_name);
        }
        // Checked after the ping, so a client that still answers is reported as running even if
        // its definition has left the table.
        if (servers.count(server_name) == 0) co_return result_record(false, "No such server.");
        auto client = co_await connect_client(server_name, servers.at(server_name));
        // Reached only after a successful connect, so a failed start leaves no entry behind.
        mcp_clients[server_name] = std::move(client);
        host_log()->info("Successfully started server: {}", server_name);
        co_return result_record(true, "Server started successfully");
    } catch (...) {
        failure = std::current_exception();
    }
    co_await pass_on_cancellation(failure);
    const std::string error_msg = fmt::format("Failed to start server {}: {}", server_name, error_message(failure));
    host_log()->error("{}", error_msg);
    co_return result_record(false, error_msg);
}

awaitable<json> MCPHost::stop_server(std::string server_name) {
    const auto it = mcp_clients.find(server_name);
    if (it == mcp_clients.end()) co_return result_record(true, "Server is not running.");
    // Shares ownership across the wait, since the table may change while cleanup is suspended.
    const std::shared_ptr<MCPClient> client = it->second;
    std::exception_ptr failure;
    try {
        co_await client->cleanup();
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased by name, because the iterator may have become invalid during the wait. This runs
    // before the failure is looked at, so a client whose cleanup failed is forgotten as well.
    mcp_clients.erase(server_name);
    if (!failure) {
        host_log()->info("Successfully stopped server: {}", server_name);
        co_return result_record(true, "Server stopped successfully");
    }
    co_await pass_on_cancellation(failure);
    const std::string error_msg = fmt::format("Failed to stop server {}: {}", server_name, error_message(failure));
    host_log()->error("{}", error_msg);
    co_return result_record(false, error_msg);
}

// Returns a client that is ready for use or throws the original connect error after cleaning up.
awaitable<std::shared_ptr<MCPClient>> MCPHost::connect_client(std::string server_name, json server_info) {
    auto client = std::make_shared<MCPClient>();
    std::exception_ptr failure;
    try {
        co_await client->connect_to_server(server_name, std::move(server_info));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Even a cancelled connect must release what its worker half opened.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Runs with cancellation checks switched off, as the co_await would otherwise throw before
        // the worker was released. The checks are restored before the error is passed on.
        co_await client->cleanup();
        co_await asio::this_coro::throw_if_cancelled(true);
        std::rethrow_exception(failure);
    }
    co_return client;
}

awaitable<std::exception_ptr> MCPHost::ping_client(std::shared_ptr<MCPClient> client) {
    try {
        const std::shared_ptr<mcp::ClientSession> session = client ? client->session : nullptr;
        if (!session) throw std::runtime_error("the client has no open session");
        const std::shared_ptr<mcp::PingProbe> probe = co_await session->ping_ahead(limits::ping);
        co_await probe->wait();
        co_return probe->failure();
    } catch (...) {
        co_return std::current_exception();
    }
}

}  // namespace qel
