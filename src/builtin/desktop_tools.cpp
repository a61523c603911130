// open_uri and send_notification: they act on the user's desktop session through its helper programs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "builtin/arguments.hpp"
#include "builtin/confinement.hpp"
#include "builtin/helper_process.hpp"
#include "builtin/tools.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::builtin {
namespace {

using namespace std::chrono_literals;

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string require_program(const char* name, const char* package) {
    auto found = find_program(name, variable("PATH"));
    if (!found)
        throw mcp::ToolError(
            fmt::format("{} was not found on PATH; the package {} provides it.", name, package));
    return *found;
}

void require_display() {
    if (variable("WAYLAND_DISPLAY").empty() && variable("DISPLAY").empty())
        throw mcp::ToolError("No desktop session is available to this server (neither WAYLAND_DISPLAY nor DISPLAY "
                             "is set), so nothing can be opened.");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The scheme of an absolute URI ("http", "mailto"), lower-cased; empty for a plain path.
std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = uri[i];
        bool allowed = std::isalpha(static_cast<unsigned char>(c)) ||
                       (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!allowed) return "";
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return scheme;
}

// Names whose usual handlers run the file rather than show it: desktop launchers, interpreters,
// Java, Wine and self-contained installers. Compared without regard to case.
constexpr std::string_view kRunnableExtensions[] = {
    ".desktop", ".sh",  ".bash", ".zsh", ".ksh", ".csh", ".tcsh", ".fish", ".command", ".py",  ".pyw",      ".pyc",
    ".pyz",     ".pl",  ".rb",   ".php", ".lua", ".tcl", ".js",   ".mjs",  ".cjs",     ".jar", ".jnlp",     ".exe",
    ".msi",     ".com", ".bat",  ".cmd", ".scr", ".ps1", ".vbs",  ".vbe",  ".wsf",     ".run", ".appimage",
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Why a file could run when handed to its default application, or "" when it is a document.
// Judged by its mode, its name and its first bytes, as the desktop's own type detection would.
std::string runnable_reason(const std::string& path, int fd, const struct stat& info) {
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "is executable";
    const std::string name = lower(path.substr(path.rfind('/') + 1));
    for (auto extension : kRunnableExtensions)
        if (name.size() >= extension.size() && name.compare(name.size() - extension.size(), std::string::npos,
                                                           extension.data(), extension.size()) == 0)
            return fmt::format("is a {} file", extension);
    char head[4096];
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    std::string_view start(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (start.substr(0, 2) == "#!") return "is a script (it starts with \"#!\")";
    // A DOS header holds zero bytes early on, which sets it apart from text that happens to start so.
    const bool windows = start.substr(0, 2) == "MZ" && start.substr(0, 64).find('\0') != std::string_view::npos;
    if (start.substr(0, 4) == "\x7f" "ELF" || windows) return "is a program";
    // A launcher without its extension: the first line that is not a comment names the group.
    for (std::size_t at = 0; at < start.size();) {
        auto end = start.find('\n', at);
        if (end == std::string_view::npos) break;
        std::string_view line = start.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line == "[Desktop Entry]") return "is a desktop launcher";
        break;
    }
    return "";
}

// Folders and documents pass; anything the default application could run instead of show does not.
void check_openable(const HomeConfinement& home, const std::string& path) {
    UniqueFd fd = home.open(path, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw mcp::ToolError(fmt::format("Cannot open {}: {}.", in_quotes(path), std::strerror(errno)));
    if (S_ISDIR(info.st_mode)) return;
    if (!S_ISREG(info.st_mode))
        throw mcp::ToolError(fmt::format("Refused: {} is not a regular file or a folder.", in_quotes(path)));
    if (std::string reason = runnable_reason(path, fd.get(), info); !reason.empty())
        throw mcp::ToolError(fmt::format("Refused: {} {}, so opening it could run it; only documents and folders "
                                         "are opened.",
                                         in_quotes(path), reason));
}

mcp::ToolOutcome open_uri(const Environment& environment, const json& arguments) {
    const std::string uri = required_string_argument(arguments, "uri");
    if (uri.size() > 8192) throw mcp::ToolError("The URI is too long (at most 8192 bytes).");
    for (unsigned char c : uri)
        if (c < 0x20 || c == 0x7F)
            throw mcp::ToolError("The URI contains control characters; it is not opened.");
    const std::string scheme = scheme_of(uri);
    std::string target;
    std::string shown;
    if (scheme == "http" || scheme == "https") {
        if (uri.find(' ') != std::string::npos || !mcp::parse_http_url(uri))
            throw mcp::ToolError(fmt::format("{} is not a valid web address.", in_quotes(uri)));
        target = uri;
        shown = uri;
    } else if (scheme == "file" || scheme.empty()) {
        std::string path = uri;
        if (scheme == "file") {
            std::string_view rest = std::string_view(uri).substr(5);
            if (rest.substr(0, 2) == "//") {
                rest.remove_prefix(2);
                auto slash = rest.find('/');
                std::string_view host = rest.substr(0, slash);
                if (!host.empty() && host != "localhost")
                    throw mcp::ToolError(fmt::format("{} names another computer; only local files can be opened.",
                                                     in_quotes(uri)));
                rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            }
            path = percent_decode(rest);
        }
        HomeConfinement home(environment.home);
        target = home.resolve(path);
        check_openable(home, target);
        shown = target;
    } else {
        throw mcp::ToolError(fmt::format("Refused: {} URIs are not opened; only http and https web addresses and "
                                         "files under the home directory can be.",
                                         in_quotes(scheme + ":")));
    }
    require_display();
    const std::string program = require_program("xdg-open", "xdg-utils");
    start_detached(program, {target});
    return {fmt::format("Opened {} with the desktop's default application.", shown),
            {{"opened", target}},
            false};
}

// The session bus address, where the environment names one or the usual socket exists.
std::optional<std::string> session_bus() {
    std::string address = variable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) return address;
    std::string runtime = variable("XDG_RUNTIME_DIR");
    if (runtime.empty()) return std::nullopt;
    struct stat info {};
    std::string socket = runtime + "/bus";
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
    return std::nullopt;
}

mcp::ToolOutcome send_notification(const Environment&, const json& arguments) {
    const std::string title = required_string_argument(arguments, "title");
    const std::string body = string_argument(arguments, "body").value_or("");
    const std::string urgency = string_argument(arguments, "urgency").value_or("normal");
    if (urgency != "low" && urgency != "normal" && urgency != "critical")
        throw mcp::ToolError("The argument \"urgency\" must be \"low\", \"normal\" or \"critical\".");
    if (title.size() > 1000) throw mcp::ToolError("The title is too long (at most 1000 bytes).");
    if (body.size() > 10000) throw mcp::ToolError("The body is too long (at most 10000 bytes).");
    auto bus = session_bus();
    if (!bus)
        throw mcp::ToolError("No desktop session bus is available to this server (DBUS_SESSION_BUS_ADDRESS is not "
                             "set), so no notification can be shown.");
    const std::string program = require_program("notify-send", "libnotify-bin");
    std::vector<std::string> args = {"--app-name=AI Assistant", "--urgency=" + urgency, "--", title};
    if (!body.empty()) args.push_back(body);
    HelperResult result = run_helper(program, args, {"DBUS_SESSION_BUS_ADDRESS=" + *bus}, 10s);
    if (result.exit_status == -1) throw mcp::ToolError("notify-send did not finish within 10 seconds.");
    if (result.exit_status != 0) {
        std::string reason = result.error_output;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        throw mcp::ToolError(fmt::format("notify-send failed with status {}{}{}", result.exit_status,
                                         reason.empty() ? "" : ": ", shorten(reason, 500)));
    }
    return {fmt::format("Notification shown: {}", in_quotes(title)), json(), false};
}

}  // namespace

void add_desktop_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment) {
    tools.push_back(
        {tool_definition("open_uri", "Open a link or file",
                         "Open a web address (http or https) in the user's browser, or a file or folder under the "
                         "user's home directory with its default application, on the user's desktop. Other kinds of "
                         "addresses, files outside the home directory, and programs, scripts and launchers "
                         "(executable files, .desktop, .sh, .jar and the like) are refused.",
                         {{"type", "object"},
                          {"properties",
                           {{"uri",
                             {{"type", "string"},
                              {"description",
                               "An http(s) URL, a file:// URI, or a path under the home directory such as "
                               "\"~/Documents/report.pdf\"."}}}}},
                          {"required", {"uri"}},
                          {"additionalProperties", false}},
                         false, true),
         [environment](const json& arguments) { return open_uri(environment, arguments); }});

    tools.push_back(
        {tool_definition("send_notification", "Show a desktop notification",
                         "Show a notification on the user's desktop, for example to remind the user of something "
                         "or to say that a long task has finished.",
                         {{"type", "object"},
                          {"properties",
                           {{"title", {{"type", "string"}, {"description", "Short summary line."}}},
                            {"body", {{"type", "string"}, {"description", "Optional longer text."}}},
                            {"urgency",
                             {{"type", "string"}, {"enum", {"low", "normal", "critical"}}, {"default", "normal"}}}}},
                          {"required", {"title"}},
                          {"additionalProperties", false}},
                         false, false),
         [environment](const json& arguments) { return send_notification(environment, arguments); }});
}

}  // namespace qel::builtin
