// The port choice, the single-instance test and the instance file of HttpService.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <climits>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "handle/http_handler.hpp"
#include "platform/http/json_body.hpp"
#include "platform/log/logging.hpp"
#include "platform/proc/unique_fd.hpp"

namespace qel {
namespace {

constexpr int random_port_low = 30000;
constexpr int random_port_high = 40000;
constexpr int random_port_attempts = 1000;
constexpr std::string_view instance_marker = "agent-mcp-server";

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Opens (creating it when missing) the directory `name` under `parent` (AT_FDCWD for an absolute
// name) as a directory of our own that nobody else can enter or change. Another local user could
// have prepared /tmp/qel-ai-agent-{uid}, or we could have left one of ours open to everyone, to
// swap the instance file for one that names another port: a directory of another user or a link
// is refused, and a directory of ours with a wider mode is tightened to 0700 (or refused when that
// fails). Working on the opened descriptor leaves no gap in which the name could be swapped.
UniqueFd open_private_directory(int parent, const std::filesystem::path& name, const std::string& shown) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create " + shown);
    UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) throw std::runtime_error(shown + " is a symbolic link");
            if (!S_ISDIR(info.st_mode)) throw std::runtime_error(shown + " is not a directory");
        }
        throw std::system_error(error, std::generic_category(), "cannot open " + shown);
    }
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0) throw_errno("cannot inspect " + shown);
    if (info.st_uid != ::getuid()) throw std::runtime_error(shown + " belongs to another user");
    // mkdir's mode passes through the umask; a directory found in place may have any mode.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
        const int error = errno;
        throw std::runtime_error(fmt::format("{} has mode {:04o} and cannot be made private: {}", shown,
                                             info.st_mode & 07777, std::strerror(error)));
    }
    return directory;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

PortSetting parse_port_setting(const char* value) {
    if (!value || !*value) return {};
    std::string_view text(value);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {PortSetting::Kind::invalid, 0};
    long long number = 0;
    bool huge = false;
    for (char c : text) {
        if (c < '0' || c > '9') return {PortSetting::Kind::invalid, 0};
        if (!huge) number = number * 10 + (c - '0');
        huge = huge || number > 65535;
    }
    if (huge || (negative && number != 0)) return {PortSetting::Kind::out_of_range, 0};
    return {PortSetting::Kind::valid, static_cast<int>(number)};
}

bool can_bind_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

int pick_free_port(const std::function<int()>& draw, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int port = draw();
        if (can_bind_loopback(port)) return port;
    }
    throw std::runtime_error(fmt::format("no free port found on 127.0.0.1 after {} attempts", attempts));
}

int HttpService::_find_available_port() {
    const char* value = std::getenv("AGENT_SERVER_PORT");
    const auto setting = parse_port_setting(value);
    auto log = log::get("server");
    switch (setting.kind) {
        case PortSetting::Kind::valid: return setting.port;
        case PortSetting::Kind::out_of_range:
            log->warn("AGENT_SERVER_PORT value {} is out of the valid range (0-65535); using a random port", value);
            break;
        case PortSetting::Kind::invalid:
            log->warn("AGENT_SERVER_PORT value '{}' is not a valid number; using a random port", value);
            break;
        case PortSetting::Kind::unset: break;
    }
    std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> ports{random_port_low, random_port_high};
    return pick_free_port([&] { return ports(engine); }, random_port_attempts);
}

std::string server_info_text(int port, long pid) {
    return fmt::format(R"({{"ip": "127.0.0.1", "port": {}, "pid": {}}})", port, pid);
}

std::filesystem::path default_instance_dir() {
    return std::filesystem::path("/tmp") / fmt::format("qel-ai-agent-{}", ::getuid()) / "mcp";
}

void write_server_info_file(const std::filesystem::path& instance_dir, const std::string& text) {
    const UniqueFd top = open_private_directory(AT_FDCWD, instance_dir.parent_path(), instance_dir.parent_path().string());
    const UniqueFd mcp = open_private_directory(top.get(), instance_dir.filename(), instance_dir.string());
    const auto path = instance_dir / "server.json";
    // A file left by someone else while the directory was open to them (or a hard link to a file
    // elsewhere) is replaced, never written through: its owner could still change it.
    struct stat existing {};
    if (::fstatat(mcp.get(), "server.json", &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode) &&
        (existing.st_uid != ::getuid() || existing.st_nlink > 1) && ::unlinkat(mcp.get(), "server.json", 0) != 0)
        throw_errno("cannot replace " + path.string());
    const int fd = ::openat(mcp.get(), "server.json", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot open " + path.string());
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0) throw_errno("cannot write " + path.string());
}

bool singleton_allows_start(const std::filesystem::path& path, const ProcessTable& processes, spdlog::logger& log) {
    try {
        std::error_code error;
        const bool present = std::filesystem::exists(path, error);
        if (error) throw std::system_error(error, "cannot inspect " + path.string());
        if (!present) return true;

        std::ifstream file(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + path.string());
        auto parsed = http::parse_json(content);
        if (auto* failure = std::get_if<http::JsonParseError>(&parsed)) throw std::runtime_error(failure->message);
        const auto& document = std::get<json>(parsed);
        if (!document.is_object()) throw std::runtime_error("the instance file does not hold a JSON object");

        auto member = document.find("pid");
        if (member == document.end()) return true;
        const json& pid_value = *member;
        // Whatever counts as empty (null, 0, "", [], {}, false) means no process was recorded.
        const bool empty = pid_value.is_null() || (pid_value.is_boolean() && !pid_value.get<bool>()) ||
                           (pid_value.is_number() && pid_value.get<double>() == 0.0) ||
                           ((pid_value.is_string() || pid_value.is_array() || pid_value.is_object()) &&
                            pid_value.empty()) ||
                           (pid_value.is_string() && pid_value.get<std::string>().empty());
        if (empty) return true;
        if (!pid_value.is_number_integer())
            throw std::runtime_error("the recorded pid is not an integer: " + pid_value.dump());
        if (pid_value.is_number_unsigned() && pid_value.get<std::uint64_t>() > static_cast<std::uint64_t>(LONG_MAX))
            return true;
        const long pid = pid_value.get<long>();

        if (!processes.exists(pid)) return true;
        // The file is ours, but the number in it may by now belong to anyone: another user's
        // process with the same name (their own instance, or one started to keep ours from
        // running) is not our instance.
        if (processes.running(pid) && processes.real_user(pid) == ::getuid() &&
            processes.executable_path(pid).find(instance_marker) != std::string::npos) {
            log.warn("Another instance of agent-mcp-server is already running with PID {}", pid);
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        log.error("Error checking singleton: {}", error.what());
        return true;
    }
}

awaitable<bool> HttpService::_check_singleton() { co_return singleton_allows_start(server_info_file(), *processes, *log_); }

awaitable<void> HttpService::_create_server_info_file() {
    try {
        write_server_info_file(instance_dir, server_info_text(port, ::getpid()));
    } catch (const std::exception& error) {
        log_->error("Failed to create server info file: {}", error.what());
        throw;
    }
    log_->info("Created server info file at {}", server_info_file().string());
    co_return;
}

}  // namespace qel
