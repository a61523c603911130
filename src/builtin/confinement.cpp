#include "builtin/confinement.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "builtin/arguments.hpp"
#include "platform/mcp/server_session.hpp"

namespace qel::builtin {
namespace {

namespace fs = std::filesystem;

enum class Private { secrets, browser, service };

struct PrivatePlace {
    std::string_view prefix;  // relative to home; matches itself and everything beneath it
    Private kind;
};

constexpr PrivatePlace kPrivatePlaces[] = {
    {".ssh", Private::secrets},
    {".gnupg", Private::secrets},
    {".password-store", Private::secrets},
    {".local/share/keyrings", Private::secrets},
    {".pki", Private::secrets},
    {".aws", Private::secrets},
    {".azure", Private::secrets},
    {".config/gcloud", Private::secrets},
    {".kube", Private::secrets},
    {".docker", Private::secrets},
    {".netrc", Private::secrets},
    {".git-credentials", Private::secrets},
    {".config/gh/hosts.yml", Private::secrets},
    {".npmrc", Private::secrets},
    {".pypirc", Private::secrets},
    {".cargo/credentials", Private::secrets},
    {".cargo/credentials.toml", Private::secrets},
    {".gem/credentials", Private::secrets},
    {".vault-token", Private::secrets},
    // Saved passwords and the cookies of every signed-in site, also where Snap and Flatpak keep them.
    {".mozilla", Private::browser},
    {".config/google-chrome", Private::browser},
    {".config/chromium", Private::browser},
    {".config/BraveSoftware", Private::browser},
    {".config/microsoft-edge", Private::browser},
    {".config/vivaldi", Private::browser},
    {".config/opera", Private::browser},
    {"snap/firefox/common/.mozilla", Private::browser},
    {"snap/chromium/common/chromium", Private::browser},
    {".var/app/org.mozilla.firefox", Private::browser},
    {".var/app/org.chromium.Chromium", Private::browser},
    {".var/app/com.google.Chrome", Private::browser},
    // The service that runs this server: its server files hold header tokens, its token store holds
    // sign-ins, and its log holds what the assistant sent to every tool.
    {".local/share/quivon/qel-ai-agent", Private::service},
    {".cache/quivon/qel-ai-agent", Private::service},
};

const char* refusal_of(Private kind) {
    switch (kind) {
        case Private::secrets: return "is in a store of keys or passwords";
        case Private::browser: return "is in a web browser's profile (saved passwords and sign-ins)";
        case Private::service: return "belongs to the assistant's MCP service (its server settings, tokens and log)";
    }
    return "is private";
}

bool under(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

std::string canonical_or_error(const std::string& path, std::string_view shown) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (resolved) return resolved.get();
    int error = errno;
    switch (error) {
        case ENOENT:
        case ENOTDIR: throw mcp::ToolError(fmt::format("No such file or directory: {}.", in_quotes(shown)));
        case EACCES: throw mcp::ToolError(fmt::format("Permission denied: {}.", in_quotes(shown)));
        case ENAMETOOLONG: throw mcp::ToolError(fmt::format("The path is too long: {}.", in_quotes(shown)));
        case ELOOP: throw mcp::ToolError(fmt::format("Too many levels of symbolic links in {}.", in_quotes(shown)));
        default: throw mcp::ToolError(fmt::format("Cannot resolve {}: {}.", in_quotes(shown), std::strerror(error)));
    }
}

}  // namespace

std::string in_quotes(std::string_view text) { return "\"" + shorten(text) + "\""; }

HomeConfinement::HomeConfinement(const std::string& home) : given_home_(home) {
    if (home.empty() || home.front() != '/')
        throw mcp::ToolError("The home directory is not known (HOME is not an absolute path), so no file can be used.");
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(home.c_str(), nullptr), &std::free);
    struct stat info {};
    if (!resolved || ::stat(resolved.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw mcp::ToolError(fmt::format("The home directory {} does not exist, so no file can be used.", in_quotes(home)));
    home_ = resolved.get();
    given_home_ = fs::path(home).lexically_normal().string();
    if (given_home_.size() > 1 && given_home_.back() == '/') given_home_.pop_back();
}

bool HomeConfinement::contains(std::string_view canonical) const { return under(canonical, home_); }

const char* HomeConfinement::private_reason(std::string_view canonical) const {
    if (!contains(canonical) || canonical.size() == home_.size()) return nullptr;
    std::string_view relative = canonical.substr(home_ == "/" ? 1 : home_.size() + 1);
    for (const auto& place : kPrivatePlaces)
        if (under(relative, place.prefix)) return refusal_of(place.kind);
    return nullptr;
}

bool HomeConfinement::is_private(std::string_view canonical) const { return private_reason(canonical) != nullptr; }

std::string HomeConfinement::resolve(std::string_view requested) const {
    if (requested.find('\0') != std::string_view::npos)
        throw mcp::ToolError("The path contains a NUL character.");
    if (requested.size() > max_path_argument_bytes)
        throw mcp::ToolError(fmt::format("The path is too long ({} bytes; at most {}).", requested.size(),
                                         max_path_argument_bytes));
    std::string candidate;
    if (requested.empty() || requested == "~")
        candidate = home_;
    else if (requested.substr(0, 2) == "~/")
        candidate = home_ + "/" + std::string(requested.substr(2));
    else if (requested.front() == '/')
        candidate = std::string(requested);
    else
        candidate = home_ + "/" + std::string(requested);

    // Judged by its spelling first, so that nothing outside home is even looked at.
    const std::string spelled = fs::path(candidate).lexically_normal().string();
    std::string_view trimmed = spelled;
    if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!under(trimmed, home_) && !under(trimmed, given_home_))
        throw mcp::ToolError(fmt::format("Access denied: {} is outside the home directory {}; only files under it "
                                         "can be used.",
                                         in_quotes(requested), home_));

    std::string canonical = canonical_or_error(candidate, requested);
    if (!contains(canonical))
        throw mcp::ToolError(fmt::format("Access denied: {} leads outside the home directory {} through a symbolic "
                                         "link; only files under it can be used.",
                                         in_quotes(requested), home_));
    if (const char* reason = private_reason(canonical))
        throw mcp::ToolError(
            fmt::format("Access denied: {} {}, which these tools do not read.", in_quotes(requested), reason));
    return canonical;
}

UniqueFd HomeConfinement::open(const std::string& resolved, int flags) const {
    UniqueFd fd(::open(resolved.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        if (error == ELOOP)
            throw mcp::ToolError(fmt::format("Access denied: {} changed into a symbolic link.", in_quotes(resolved)));
        throw mcp::ToolError(fmt::format("Cannot open {}: {}.", in_quotes(resolved), std::strerror(error)));
    }
    // What was opened, whatever happened to the path since it was resolved.
    char opened[PATH_MAX + 1];
    std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    ssize_t length = ::readlink(link.c_str(), opened, PATH_MAX);
    if (length <= 0)
        throw mcp::ToolError(fmt::format("Cannot check where {} leads (is /proc mounted?).", in_quotes(resolved)));
    std::string_view actual(opened, static_cast<std::size_t>(length));
    if (!contains(actual) || is_private(actual))
        throw mcp::ToolError(fmt::format("Access denied: {} was moved outside the permitted files while it was "
                                         "being opened.",
                                         in_quotes(resolved)));
    // A second name for a file says nothing about what the file is: a link made under home to a
    // private key (or to the service's own files) would read like any document.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw mcp::ToolError(fmt::format("Cannot open {}: {}.", in_quotes(resolved), std::strerror(errno)));
    if (S_ISREG(info.st_mode) && info.st_nlink > 1)
        throw mcp::ToolError(fmt::format("Access denied: {} has {} hard links (names), so it may be a private file "
                                         "under another name; these tools do not use files with more than one.",
                                         in_quotes(resolved), info.st_nlink));
    return fd;
}

}  // namespace qel::builtin
