#include "handle/defaultagent.hpp"

#include <algorithm>

#include "platform/log/logging.hpp"
#include "platform/proc/environment.hpp"
#include "util/db_utils.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

// How often the background read asks a database that stays busy: soon at first, then calmly.
constexpr std::chrono::milliseconds first_retry = 250ms;
constexpr std::chrono::milliseconds longest_retry = 4000ms;

}  // namespace

DefaultAgent::DefaultAgent(asio::any_io_executor executor)
    : AgentHandle(executor), third_party_(assistant_settings_db_path()) {
    load_servers(server_config_dir());
    if (!third_party_.known())
        settings_retry_ = background_tasks().spawn(executor, read_settings_later(this, alive_));
}

DefaultAgent::~DefaultAgent() {
    *alive_ = false;
    if (settings_retry_) settings_retry_->cancel();
}

std::vector<std::string> DefaultAgent::server_config_dir() {
    return {system_config_dir, (home_directory() / ".local/share/quivon/qel-ai-agent/default-agent/mcp-servers").string()};
}

ServerTable DefaultAgent::scan_servers(const ConfigDirs& config_dirs) {
    return table_for(third_party_.read_now(), config_dirs);
}

awaitable<ServerTable> DefaultAgent::scan_for_sync(ConfigDirs config_dirs) {
    const bool allowed = co_await third_party_.read_waiting();
    co_return table_for(allowed, config_dirs);
}

ServerTable DefaultAgent::table_for(bool third_party_allowed, const ConfigDirs& config_dirs) {
    const auto logger = log::get("agent.default");
    ServerTable table;
    if (third_party_allowed) {
        logger->info("allow third party mcp server.");
        table = MCPHost::scan_servers(config_dirs);
    } else {
        logger->warn("disagree third party mcp server.");
    }
    // A configured server of the same name gives up its entry but keeps its place.
    table[builtin_server_name] = json{{"command", builtin_server_command}};
    return table;
}

awaitable<void> DefaultAgent::read_settings_later(DefaultAgent* agent, std::shared_ptr<const bool> alive) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (auto wait = first_retry;; wait = std::min(2 * wait, longest_retry)) {
        timer.expires_after(wait);
        co_await timer.async_wait(use_awaitable);
        // (The agent may be gone; `alive` outlives it.)
        if (!*alive || agent->third_party_.known()) co_return;  // known: a sync has read it meanwhile
        if (!agent->third_party_.try_read()) continue;
        const std::shared_ptr<DefaultAgent> self = agent->weak_from_this().lock();  // kept through the sync
        if (!self) co_return;
        const auto logger = log::get("agent.default");
        logger->info("The settings database can be read now; synchronising the servers with it");
        try {
            co_await self->sync_servers(self->server_config_dir());
        } catch (const std::exception& error) {
            logger->error("Synchronising the servers with the settings failed: {}", error.what());
        }
        co_return;
    }
}

awaitable<void> DefaultAgent::cleanup() {
    if (settings_retry_ && !settings_retry_->finished()) {
        settings_retry_->cancel();
        co_await settings_retry_->wait();
    }
    co_await AgentHandle::cleanup();
}

}  // namespace qel
