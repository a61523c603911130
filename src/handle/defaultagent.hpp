// The one concrete agent: the system-wide and per-user configuration directories, servers of
// other makers admitted only when the assistant's settings allow them, and the built-in server.
#pragma once

#include <string>
#include <vector>

#include "handle/agenthandle.hpp"

namespace qel {

class DefaultAgent : public AgentHandle {
   public:
    static constexpr const char* builtin_server_name = "qel-mcp";
    static constexpr const char* builtin_server_command = "/usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers";
    static constexpr const char* system_config_dir = "/usr/share/qel-ai-agent/default-agent/mcp-servers";

    // Loads the servers of its own directories at once.
    explicit DefaultAgent(asio::any_io_executor executor);

    // The system-wide directory, then the per-user one under the home directory (later wins).
    std::vector<std::string> server_config_dir() override;

    // Reads the settings anew on every call: the configured servers only when servers of other
    // makers are allowed, and always the built-in server.
    ServerTable scan_servers(const ConfigDirs& config_dirs) override;
};

}  // namespace qel
