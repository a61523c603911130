// The built-in server reading whatever a client sends: the stdio framing (in pieces of a chosen
// size, with a generous or a tiny size bound) and the session behind it, with every tool reachable
// through tools/call against a small temporary home. The desktop session is absent, so the desktop
// tools end at their checks and never start a program. Every answer must be one JSON-RPC message
// (or batch) per line.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "builtin/tools.hpp"
#include "fuzz_support.hpp"
#include "platform/mcp/server_stdio.hpp"

namespace qel::mcp {
namespace {

constexpr std::size_t piece_sizes[] = {1, 2, 3, 7, 16, 64, 4096, std::size_t(-1)};

builtin::Environment& environment() {
    static builtin::Environment made = [] {
        char pattern[] = "/tmp/qel-builtin-fuzz-XXXXXX";
        std::string home = ::mkdtemp(pattern);
        std::filesystem::create_directories(home + "/Documents/a");
        std::ofstream(home + "/notes.txt") << "text\n";
        std::ofstream(home + "/Documents/a/b.bin") << std::string("\0\1\2", 3);
        std::filesystem::create_symlink("/etc", home + "/out");
        builtin::Environment environment;
        environment.home = home;
        // Kept in plain storage: it must outlive the objects that are destroyed at exit.
        static char removed_at_exit[sizeof pattern];
        std::copy(std::begin(pattern), std::end(pattern), removed_at_exit);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed_at_exit, ignored);
        });
        return environment;
    }();
    return made;
}

void require_message(const json& message) {
    fuzz::require(message.is_object() && message.value("jsonrpc", "") == "2.0", "an answer that is not JSON-RPC");
    fuzz::require(message.contains("result") != message.contains("error"), "an answer with both or neither");
    fuzz::require(message.contains("id"), "an answer without an id");
}

void check_output(const std::string& output) {
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const json parsed = json::parse(output.substr(start, end - start), nullptr, false);
        fuzz::require(!parsed.is_discarded(), "an answer line that is not JSON");
        if (parsed.is_array()) {
            fuzz::require(!parsed.empty(), "an empty batch answer");
            for (const auto& item : parsed) require_message(item);
        } else {
            require_message(parsed);
        }
    }
    fuzz::require(start == output.size(), "an answer without its line end");
}

}  // namespace
}  // namespace qel::mcp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    (void)qel::mcp::environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qel;
    if (size == 0) return 0;
    const std::size_t piece = mcp::piece_sizes[data[0] & 7];
    const std::size_t bound = (data[0] & 8) ? 64 : limits::max_message_bytes;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    mcp::ServerSession session(builtin::server_info(), builtin::make_tools(mcp::environment()));
    mcp::StdioServerLoop loop(session, bound);
    std::string output;
    while (!stream.empty()) {
        auto part = stream.substr(0, piece);
        stream.remove_prefix(part.size());
        output += loop.feed(part);
    }
    output += loop.finish();
    mcp::check_output(output);
    return 0;
}
