// Starting the desktop's helper programs (xdg-open, notify-send) without a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::builtin {

// The first executable file called `name` on the colon-separated `search_path`.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path);

// Starts `program` with `args` in a session of its own and does not wait for it: the helper (and
// whatever it opens) outlives this server, and it is reaped by init, not by us. Its standard
// streams are /dev/null: ours carry the protocol. `extra_environment` ("NAME=value") is added to
// our own. Throws mcp::ToolError when the program cannot be executed.
void start_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_environment = {});

struct HelperResult {
    int exit_status = 0;       // -1 when it was killed for running too long
    std::string error_output;  // its standard error, cut at a few kilobytes
};

// Runs `program` to its end (killed after `limit`), standard error captured.
// Throws mcp::ToolError when it cannot be started.
HelperResult run_helper(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_environment, std::chrono::milliseconds limit);

}  // namespace qel::builtin
