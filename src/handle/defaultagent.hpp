// The one concrete agent: the system-wide and per-user configuration directories, servers of
// other makers admitted only when the assistant's settings allow them, and the built-in server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "handle/agenthandle.hpp"
#include "handle/third_party_gate.hpp"
#include "platform/async/task_group.hpp"

namespace qel {

class DefaultAgent : public AgentHandle, public std::enable_shared_from_this<DefaultAgent> {
   public:
    static constexpr const char* builtin_server_name = "qel-mcp";
    static constexpr const char* builtin_server_command = "/usr/lib/qel-ai-agent/qel-mcp-servers/qel-mcp-servers";
    static constexpr const char* system_config_dir = "/usr/share/qel-ai-agent/default-agent/mcp-servers";

    // Loads the servers of its own directories at once. When the settings database is busy then,
    // it starts with the built-in server alone and reads the settings again in the background,
    // syncing once they can be read (for an agent owned by a shared_ptr).
    explicit DefaultAgent(asio::any_io_executor executor);
    ~DefaultAgent() override;

    // The system-wide directory, then the per-user one under the home directory (later wins).
    std::vector<std::string> server_config_dir() override;

    // Reads the settings anew on every call: the configured servers only when servers of other
    // makers are allowed, and always the built-in server. A busy database keeps the last setting.
    ServerTable scan_servers(const ConfigDirs& config_dirs) override;

    // Ends the background read of the settings first.
    awaitable<void> cleanup() override;

   protected:
    // As scan_servers, but waits a while (without blocking the loop) for a busy database.
    awaitable<ServerTable> scan_for_sync(ConfigDirs config_dirs) override;

   private:
    ServerTable table_for(bool third_party_allowed, const ConfigDirs& config_dirs);
    static awaitable<void> read_settings_later(DefaultAgent* agent, std::shared_ptr<const bool> alive);

    ThirdPartyGate third_party_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<BackgroundTask> settings_retry_;
};

}  // namespace qel
