// The scan of the server configuration: the input is the content of one "*.json" file in a
// configuration directory. Every server entry the scan admits is then read the way a connection
// reads it (a remote entry's URL, a local entry's command, arguments and environment) and compared
// with itself the way a configuration sync compares entries.
#include <cstdint>
#include <fstream>
#include <string>

#include "client/host.hpp"
#include "client/stdio_entry.hpp"
#include "client/task_manager.hpp"
#include "fuzz_support.hpp"
#include "platform/log/log_text.hpp"
#include "platform/mcp/url_parser.hpp"
#include "util/json_compare.hpp"

namespace qel {
namespace {

const std::filesystem::path& config_dir() {
    static const std::filesystem::path dir = [] {
        auto path = fuzz::scratch_dir() / "mcp-servers";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

void read_entry(const std::string& name, const json& entry) {
    const json copy = entry;
    fuzz::require(json_values_equal(entry, copy), "an entry differs from its copy: " + name);
    const json reread = json::parse(entry.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false);
    if (!reread.is_discarded() && entry.dump() == reread.dump())
        fuzz::require(json_values_equal(entry, reread), "an entry differs from its own text read back: " + name);
    (void)entry.dump(2, ' ', false, json::error_handler_t::replace);

    if (entry.is_object() && entry.contains("url")) {
        if (entry["url"].is_string()) (void)mcp::parse_http_url(entry["url"].get<std::string>());
        return;
    }
    try {
        const auto launch = read_stdio_launch(entry, {{"PATH", "/usr/bin"}, {"HOME", "/home/fuzz"}});
        (void)log::format_text_list(launch.args);
    } catch (const std::runtime_error&) {
        // An entry that cannot be launched is reported, not fatal.
    }
}

void scan(std::string_view content) {
    {
        std::ofstream file(config_dir() / "servers.json", std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!file) fuzz::violated("cannot write the configuration file");
    }
    MCPHost host;
    const ServerTable servers = host.scan_servers(config_dir().string());
    for (const auto& [name, entry] : servers) read_entry(name, entry);
}

}  // namespace
}  // namespace qel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qel::scan(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
