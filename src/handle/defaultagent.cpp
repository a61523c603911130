#include "handle/defaultagent.hpp"

#include "platform/log/logging.hpp"
#include "util/db_utils.hpp"
#include "platform/proc/environment.hpp"

namespace qel {

DefaultAgent::DefaultAgent(asio::any_io_executor executor) : AgentHandle(std::move(executor)) {
    load_servers(server_config_dir());
}

std::vector<std::string> DefaultAgent::server_config_dir() {
    return {system_config_dir, (home_directory() / ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers").string()};
}

ServerTable DefaultAgent::scan_servers(const ConfigDirs& config_dirs) {
    const auto logger = log::get("agent.default");
    ServerTable table;
    if (get_third_party_mcp_enabled()) {
        logger->info("allow third party mcp server.");
        table = MCPHost::scan_servers(config_dirs);
    } else {
        logger->warn("disagree third party mcp server.");
    }
    // A configured server of the same name gives up its entry but keeps its place.
    table[builtin_server_name] = json{{"command", builtin_server_command}};
    return table;
}

}  // namespace qel
