/*
 * Puts together what the desktop server offers: its introduction, its environment and its list of
 * tools. The tool groups append to one vector in a fixed order, and tool_definition gives their
 * records a common shape.
 */
#include "builtin/tools.hpp"

#include "platform/proc/environment.hpp"

namespace qel::builtin {

#ifndef QEL_VERSION
// Fallback for builds that do not define a version.
#define QEL_VERSION "0.0.0"
#endif

Environment Environment::from_process() {
    Environment environment;
    // The home directory is the one field set here; the others keep their defaults.
    environment.home = home_directory();
    return environment;
}

mcp::ServerInfo server_info() {
    return {"qel-mcp-servers", QEL_VERSION,
            "Tools for the user's own computer: the current time, system and disk information, battery state, "
            "read-only access to files in the user's home directory, opening web links or files with the "
            "desktop's default application, and desktop notifications."};
}

json tool_definition(const char* name, const char* title, const char* description, json input_schema,
                     bool read_only, bool open_world) {
    // The idempotent hint follows read_only, since a call that changes nothing can be repeated. No
    // tool is marked destructive.
    json annotations = {{"title", title},
                        {"readOnlyHint", read_only},
                        {"destructiveHint", false},
                        {"idempotentHint", read_only},
                        {"openWorldHint", open_world}};
    return {{"name", name},
            {"title", title},
            {"description", description},
            {"inputSchema", std::move(input_schema)},
            {"annotations", std::move(annotations)}};
}

std::vector<mcp::ServerTool> make_tools(const Environment& environment) {
    std::vector<mcp::ServerTool> tools;
    add_system_tools(tools, environment);
    add_file_tools(tools, environment);
    add_desktop_tools(tools, environment);
    return tools;
}

}  // namespace qel::builtin
