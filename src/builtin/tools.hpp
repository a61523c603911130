// The built-in desktop server's tools and how it introduces itself.
#pragma once

#include <vector>

#include "builtin/environment.hpp"
#include "platform/mcp/server_session.hpp"

namespace qel::builtin {

mcp::ServerInfo server_info();

// Every tool, in the order tools/list gives them.
std::vector<mcp::ServerTool> make_tools(const Environment& environment);

// The groups make_tools is built from (one file each).
void add_system_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment);
void add_file_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment);
void add_desktop_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment);

// A tools/list record with the annotations every tool carries.
json tool_definition(const char* name, const char* title, const char* description, json input_schema,
                     bool read_only, bool open_world);

}  // namespace qel::builtin
