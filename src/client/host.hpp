// Root of the agent classes: the table of configured servers, the table of connected clients,
// the scan of configuration directories into the server table, and the plain start and stop of
// one server (the caller holds that server's lock).
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "platform/async/asio.hpp"
#include "platform/json.hpp"
#include "platform/ordered_table.hpp"

namespace qel {

// Insertion-ordered tables, indexed by name: their order is the order of every listing.
using ServerTable = OrderedTable<json>;
using ClientTable = OrderedTable<std::shared_ptr<MCPClient>>;

// One configuration directory or several, in order of increasing precedence.
class ConfigDirs {
   public:
    ConfigDirs(std::string path) : paths_{std::move(path)} {}
    ConfigDirs(const char* path) : paths_{std::string(path)} {}
    ConfigDirs(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    ConfigDirs(std::initializer_list<std::string> paths) : paths_(paths) {}
    const std::vector<std::string>& paths() const { return paths_; }

   private:
    std::vector<std::string> paths_;
};

class MCPHost {
   public:
    MCPHost() = default;
    virtual ~MCPHost() = default;
    MCPHost(const MCPHost&) = delete;
    MCPHost& operator=(const MCPHost&) = delete;

    // Parsed JSON of every "*.json" file of the directories, by file base name; a later directory
    // replaces an earlier file of the same base name. Unreadable and invalid files are logged and skipped.
    ServerTable scan_server_files(const ConfigDirs& config_dirs);

    // The "mcpServers" members of those files merged into one table of server entries; a later
    // file's entry replaces an earlier one of the same name and keeps its place.
    virtual ServerTable scan_servers(const ConfigDirs& config_dirs);

    // Result records {"success": true, "message": ...} or {"success": false, "error": ...}; never fail.
    awaitable<json> start_server(std::string server_name);
    awaitable<json> stop_server(std::string server_name);

    ServerTable servers;
    ClientTable mcp_clients;

   protected:
    // A new client connected to the server; a client whose connect failed is cleaned up before
    // the failure passes on, so that no worker or child process is left behind.
    static awaitable<std::shared_ptr<MCPClient>> connect_client(std::string server_name, json server_info);

    // Pings the client's session within the ping limit; the failure (running out included), or null.
    static awaitable<std::exception_ptr> ping_client(std::shared_ptr<MCPClient> client);
};

}  // namespace qel
