// get_current_time, get_system_info, get_disk_usage and get_power_status.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "builtin/arguments.hpp"
#include "builtin/confinement.hpp"
#include "builtin/tools.hpp"

namespace qel::builtin {
namespace {

namespace fs = std::filesystem;

// Reads at most limit bytes and silently cuts what lies beyond. The count actually read sets the
// size, not the file's reported size, because files under /proc report zero. Nullopt means the
// file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 64 * 1024) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit));
    // A file shorter than limit leaves the stream in a failed state, which is the normal case
    // here; gcount still tells how many bytes arrived.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    // Text made of nothing but white space has no first character to keep; without this return,
    // substr would throw on npos.
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// ---- time ----------------------------------------------------------------------------------------

bool valid_zone_name(const std::string& name) {
    // The name is later joined to the zoneinfo directory, so a leading slash is refused, as are
    // empty names and names above 128 characters.
    if (name.empty() || name.size() > 128 || name.front() == '/' || name.front() == '-') return false;
    // A dot is not in the accepted set, so "../etc" fails here. The cast matters because isalnum
    // is undefined for negative char values, which bytes above 127 may be.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+'))
            return false;
    return name.find("//") == std::string::npos;
}

// Compiled zone files start with the four bytes TZif, so reading four is enough. A directory such
// as "Europe" passes the name check but fails this one.
bool is_zone_file(const std::string& path) {
    auto head = read_small_file(path, 4);
    return head && *head == "TZif";
}

// The zone this machine's local time is in: TZ, then /etc/timezone, then the /etc/localtime link.
std::string local_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string name = tz;
        if (name.front() == ':') name.erase(0, 1);
        // Cuts a full path down to the zone name: ":/usr/share/zoneinfo/Asia/Tokyo" loses its
        // colon above, then everything through "zoneinfo/", nine characters, which leaves
        // "Asia/Tokyo". A value without that part is returned as it stands.
        if (auto at = name.find("zoneinfo/"); at != std::string::npos) name = name.substr(at + 9);
        return name;
    }
    if (auto content = read_small_file("/etc/timezone", 256)) {
        std::string name = trim(*content);
        if (!name.empty()) return name;
    }
    // The error_code overload turns a missing or plain-file /etc/localtime into the "UTC" fallback
    // instead of an exception.
    std::error_code error;
    auto target = fs::read_symlink("/etc/localtime", error);
    if (!error) {
        std::string text = target.string();
        // Searching for the part instead of a fixed prefix also handles relative links such as
        // "../usr/share/zoneinfo/Europe/Berlin".
        if (auto at = text.find("zoneinfo/"); at != std::string::npos) return text.substr(at + 9);
    }
    return "UTC";
}

// Local time in a zone given as a TZ value; the process's own TZ is put back afterwards.
std::tm time_in_zone(std::time_t now, const std::optional<std::string>& tz_value) {
    // A copy is needed because the setenv below may invalidate the pointer that getenv returned.
    // An unset TZ stays nullopt, so it can be told from an empty one when it is put back.
    std::optional<std::string> saved;
    if (const char* tz = std::getenv("TZ")) saved = tz;
    // Without a tz_value the environment is left alone and the machine's own zone applies. The
    // tzset that follows is needed because localtime_r is not required to reread TZ by itself.
    if (tz_value) ::setenv("TZ", tz_value->c_str(), 1);
    ::tzset();
    std::tm local{};
    ::localtime_r(&now, &local);
    if (tz_value) {
        // A TZ that was unset must be removed again, since an empty value would select UTC instead
        // of the system default. The second tzset makes the C library take up the restored value.
        if (saved) ::setenv("TZ", saved->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    return local;
}

// Works on the magnitude so that the sign appears once, in front. For -12600 seconds the magnitude
// gives 12600 / 3600 = 3 hours and 1800 / 60 = 30 minutes, so "-03:30". Odd seconds are dropped.
std::string utc_offset(long seconds) {
    char sign = seconds < 0 ? '-' : '+';
    long magnitude = std::labs(seconds);
    return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

// Treats a missing timezone and an empty one alike, as a request for local time. A named zone is
// checked and turned into a TZ value for time_in_zone; the text and the structured record are then
// built from the same tm.
mcp::ToolOutcome get_current_time(const Environment& environment, const json& arguments) {
    auto requested = string_argument(arguments, "timezone");
    std::optional<std::string> tz_value;
    std::string zone;
    if (requested && !requested->empty()) {
        zone = *requested;
        const std::string file = environment.zoneinfo_dir + "/" + zone;
        // The order matters: || stops at the first true test, so no file is opened for a name that
        // fails the character check.
        if (!valid_zone_name(zone) || zone.find("..") != std::string::npos || !is_zone_file(file))
            throw mcp::ToolError(fmt::format("Unknown time zone {}. Use an IANA time zone name such as "
                                             "\"Europe/Berlin\", \"America/New_York\" or \"UTC\".",
                                             in_quotes(zone)));
        // The leading colon makes the C library load the named file instead of reading the value
        // as a POSIX zone rule, so the file checked above is the one used.
        tz_value = ":" + file;
    } else {
        zone = local_zone_name();
    }
    // The clock is read once, so that unix_time, the date and the offset describe the same second.
    const std::time_t now = std::time(nullptr);
    const std::tm local = time_in_zone(now, tz_value);
    char date[64], clock[16], iso[32], weekday[16];
    // %-d is a C library extension that prints the day without a leading zero, as in "5 March".
    std::strftime(date, sizeof date, "%A, %-d %B %Y", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(weekday, sizeof weekday, "%A", &local);
    // tm_gmtoff counts seconds east of UTC and already includes daylight saving time: Berlin gives
    // 3600 in winter and 7200 in summer.
    const std::string offset = utc_offset(local.tm_gmtoff);
    const std::string abbreviation = local.tm_zone ? local.tm_zone : "";
    std::string text = fmt::format("{}, {} {} (UTC{}), time zone {}{}", date, clock, abbreviation, offset, zone,
                                   requested && !requested->empty() ? "" : " (local)");
    json structured = {{"datetime", std::string(iso) + offset},
                       {"timezone", zone},
                       {"abbreviation", abbreviation},
                       {"utc_offset", offset},
                       {"weekday", weekday},
                       {"unix_time", static_cast<std::int64_t>(now)}};
    return {text, std::move(structured), false};
}

// ---- system information --------------------------------------------------------------------------

std::string os_release_name(const Environment& environment) {
    // The first file that yields a name wins. One that cannot be opened, or that has neither
    // PRETTY_NAME nor NAME, passes the search on to the next.
    for (const auto& path : environment.os_release_files) {
        auto content = read_small_file(path);
        if (!content) continue;
        std::istringstream lines(*content);
        std::string line, pretty, name, version;
        while (std::getline(lines, line)) {
            auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            std::string key = line.substr(0, equals);
            std::string value = trim(line.substr(equals + 1));
            // Quotes are removed only as a matching pair. The size test keeps a lone quote
            // character from counting as both its own start and end. Backslash escapes inside the
            // value are left as they are.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (key == "PRETTY_NAME") pretty = value;
            else if (key == "NAME") name = value;
            else if (key == "VERSION") version = value;
        }
        if (!pretty.empty()) return pretty;
        // Without a pretty name the two parts are joined: NAME "Debian GNU/Linux" and VERSION "12
        // (bookworm)" give "Debian GNU/Linux 12 (bookworm)".
        if (!name.empty()) return version.empty() ? name : name + " " + version;
    }
    return "unknown";
}

// A "Key: value" line of /proc/cpuinfo or /proc/meminfo.
std::optional<std::string> proc_field(const std::string& content, std::string_view key) {
    // Returns the first match, so for the repeated blocks of /proc/cpuinfo the first processor
    // answers for the machine.
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys in /proc/cpuinfo are padded with tabs before the colon, hence the trim. The whole
        // key must match, so "Model" does not pick up "model name". The line is split at its first
        // colon, so later colons stay in the value.
        if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> meminfo_bytes(const std::string& content, std::string_view key) {
    auto field = proc_field(content, key);
    if (!field) return std::nullopt;
    try {
        // stoull stops at the first non-digit, which skips the unit: "16384 kB" becomes 16384 *
        // 1024 = 16777216. A value without leading digits, or one too large, throws and becomes
        // nullopt.
        return std::stoull(*field) * 1024;  // the kernel writes kB, meaning KiB
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Shows days and hours only from the largest nonzero unit down. 93780 seconds give 1 day, 7380 /
// 3600 = 2 hours and 180 / 60 = 3 minutes, so "1 day, 2 hours, 3 minutes". Less than a minute
// gives "0 minutes".
std::string format_duration(std::uint64_t seconds) {
    std::uint64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    auto unit = [](std::uint64_t n, const char* name) { return fmt::format("{} {}{}", n, name, n == 1 ? "" : "s"); };
    if (days > 0) return unit(days, "day") + ", " + unit(hours, "hour") + ", " + unit(minutes, "minute");
    if (hours > 0) return unit(hours, "hour") + ", " + unit(minutes, "minute");
    return unit(minutes, "minute");
}

// Builds the text and the structured record side by side. A kernel, host name, memory, uptime or
// load source that cannot be read drops out of both, so callers must not count on those keys; the
// operating system and CPU entries are written in each case.
mcp::ToolOutcome get_system_info(const Environment& environment, const json&) {
    json structured = json::object();
    std::string text;
    const std::string os = os_release_name(environment);
    text += "Operating system: " + os + "\n";
    structured["os"] = os;

    struct utsname names {};
    if (::uname(&names) == 0) {
        text += fmt::format("Kernel: {} {} ({})\n", names.sysname, names.release, names.machine);
        structured["kernel"] = std::string(names.sysname) + " " + names.release;
        structured["architecture"] = names.machine;
    }
    // gethostname need not terminate a name it had to cut. The zeroed buffer and the length of one
    // less keep a final null byte in place.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        text += fmt::format("Host name: {}\n", host);
        structured["hostname"] = host;
    }

    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::string model = "unknown";
    // The limit is far above the default because the file repeats a block for each processor.
    if (auto cpuinfo = read_small_file(environment.proc_dir + "/cpuinfo", 1024 * 1024)) {
        // Architectures name the processor under different keys. Each key is searched through the
        // whole file before the next is tried, so the order of this list decides, not the order of
        // lines.
        for (const char* key : {"model name", "Model", "Hardware", "cpu model", "uarch"})
            if (auto value = proc_field(*cpuinfo, key); value && !value->empty()) {
                model = *value;
                break;
            }
    }
    text += fmt::format("CPU: {} ({} logical processor{})\n", model, cpus, cpus == 1 ? "" : "s");
    structured["cpu_model"] = model;
    structured["cpu_count"] = cpus;

    if (auto meminfo = read_small_file(environment.proc_dir + "/meminfo")) {
        auto total = meminfo_bytes(*meminfo, "MemTotal");
        auto available = meminfo_bytes(*meminfo, "MemAvailable");
        // Both figures or neither: the text line needs the pair, and the record follows it.
        if (total && available) {
            text += fmt::format("Memory: {} available of {} total\n", format_bytes(*available), format_bytes(*total));
            structured["memory_total_bytes"] = *total;
            structured["memory_available_bytes"] = *available;
        }
    }
    if (auto uptime = read_small_file(environment.proc_dir + "/uptime", 256)) {
        try {
            // The file holds two numbers, and stod stops after the first: "12345.67 54321.00"
            // gives 12345. If it throws, nothing has been added yet, so the text and the record
            // stay in step.
            auto seconds = static_cast<std::uint64_t>(std::stod(*uptime));
            text += "Uptime: " + format_duration(seconds) + "\n";
            structured["uptime_seconds"] = seconds;
        } catch (const std::exception&) {
        }
    }
    if (auto loadavg = read_small_file(environment.proc_dir + "/loadavg", 256)) {
        std::istringstream fields(*loadavg);
        double one = 0, five = 0, fifteen = 0;
        // The three averages must all parse, or the entry is left out.
        if (fields >> one >> five >> fifteen) {
            text += fmt::format("Load average: {:.2f}, {:.2f}, {:.2f} (1, 5 and 15 minutes)\n", one, five, fifteen);
            structured["load_average"] = {one, five, fifteen};
        }
    }
    // Drops the last newline. The text cannot be empty here, since the operating system line is
    // written unconditionally.
    text.pop_back();
    return {text, std::move(structured), false};
}

// ---- disk usage ----------------------------------------------------------------------------------

json usage_of(const std::string& label, const std::string& path, std::string& text) {
    // Appends one line to text and returns the matching record. A failing statvfs becomes a
    // ToolError naming the path and the system's reason.
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        throw mcp::ToolError(fmt::format("Cannot read the disk usage of {}: {}.", in_quotes(path), std::strerror(errno)));
    // Block counts are given in units of f_frsize; f_bsize stands in when a file system reports
    // that as zero.
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    // The count is widened to 64 bits before multiplying, so that a large disk does not overflow
    // where the field is narrower.
    const std::uint64_t total = std::uint64_t(info.f_blocks) * unit;
    const std::uint64_t used = std::uint64_t(info.f_blocks - info.f_bfree) * unit;
    // What the user can still write; the reserve for root is neither free nor used to them.
    const std::uint64_t available = std::uint64_t(info.f_bavail) * unit;
    // Root's reserve is left out of the base. With 100 blocks, 60 used and 35 available, this
    // gives 60 / 95, shown as 63% in the text and 63.2 in the record. A file system without blocks
    // gives 0 instead of dividing by zero.
    const double percent = used + available ? 100.0 * double(used) / double(used + available) : 0.0;
    text += fmt::format("{} ({}): {} used, {} free, {} total ({:.0f}% used)\n", label, path, format_bytes(used),
                        format_bytes(available), format_bytes(total), percent);
    return {{"label", label},
            {"path", path},
            {"total_bytes", total},
            {"used_bytes", used},
            {"free_bytes", available},
            {"used_percent", std::round(percent * 10.0) / 10.0}};
}

mcp::ToolOutcome get_disk_usage(const Environment& environment, const json& arguments) {
    HomeConfinement home(environment.home);
    std::string text;
    json filesystems = json::array();
    if (auto path = string_argument(arguments, "path"); path && !path->empty()) {
        // A path from the caller goes through home.resolve before it reaches statvfs, while the
        // "/" below is a fixed choice and does not.
        filesystems.push_back(usage_of("Path", home.resolve(*path), text));
    } else {
        filesystems.push_back(usage_of("Home directory", home.home(), text));
        filesystems.push_back(usage_of("System (root file system)", "/", text));
    }
    // usage_of either appended a line or threw, so there is a newline to remove.
    text.pop_back();
    return {text, {{"filesystems", std::move(filesystems)}}, false};
}

// ---- power ---------------------------------------------------------------------------------------

std::optional<std::string> attribute(const fs::path& device, const char* name) {
    // Each property of a power device is a small file of its own. Missing, unreadable and blank
    // ones all come back as nullopt, so callers can treat them as not reported.
    auto value = read_small_file((device / name).string(), 4096);
    if (!value) return std::nullopt;
    std::string trimmed = trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<double> number_attribute(const fs::path& device, const char* name) {
    auto value = attribute(device, name);
    if (!value) return std::nullopt;
    try {
        // The unit is not converted; minutes_remaining relies on its ratios cancelling the scale.
        return std::stod(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Minutes to empty (discharging) or to full (charging), from energy or charge and the present rate.
std::optional<std::int64_t> minutes_remaining(const fs::path& device, const std::string& status) {
    // Divides an amount by a rate of the same scale to get hours. With 30 Wh left of 50 and a rate
    // of 10 W, discharging gives 30 / 10 = 3 hours and charging gives (50 - 30) / 10 = 2 hours.
    // Other states, such as "Full", get no estimate.
    auto estimate = [&](const char* now_name, const char* full_name, const char* rate_name) -> std::optional<double> {
        auto now = number_attribute(device, now_name);
        auto full = number_attribute(device, full_name);
        auto rate = number_attribute(device, rate_name);
        // An idle battery may report a rate of zero, which must not become a divisor; a negative
        // rate gives no estimate either. The full amount may be missing, since discharging does
        // not need it.
        if (!now || !rate || *rate <= 0) return std::nullopt;
        if (status == "Discharging") return *now / *rate;
        if (status == "Charging" && full && *full > *now) return (*full - *now) / *rate;
        return std::nullopt;
    };
    auto hours = estimate("energy_now", "energy_full", "power_now");
    // Drivers report either energy and power or charge and current. The two families are not
    // mixed, because their units differ.
    if (!hours) hours = estimate("charge_now", "charge_full", "current_now");
    // A rate close to zero yields an absurdly long time. The cap of 1000 hours drops such results
    // and also keeps the rounding below within range.
    if (!hours || !std::isfinite(*hours) || *hours > 1000) return std::nullopt;
    return static_cast<std::int64_t>(std::lround(*hours * 60));
}

// Lists the device directory, then sorts each entry by its type into batteries or adapters; other
// types, and devices whose type cannot be read, are passed over.
mcp::ToolOutcome get_power_status(const Environment& environment, const json&) {
    std::vector<fs::path> devices;
    std::error_code error;
    // With the error_code overloads a missing directory simply leaves the list empty, which leads
    // to the "No batteries" answer. A failure midway ends the loop and keeps the devices found so
    // far.
    for (fs::directory_iterator it(environment.power_supply_dir, error), end; !error && it != end; it.increment(error))
        devices.push_back(it->path());
    // Directory order is unspecified; sorting gives the same device order in repeated answers.
    std::sort(devices.begin(), devices.end());

    json batteries = json::array();
    json adapters = json::array();
    std::string text;
    for (const auto& device : devices) {
        const std::string name = device.filename().string();
        const std::string type = attribute(device, "type").value_or("");
        if (type == "Battery") {
            const std::string status = attribute(device, "status").value_or("Unknown");
            json record = {{"name", name}, {"status", status}};
            std::string line = "Battery " + name;
            if (auto model = attribute(device, "model_name")) {
                record["model"] = *model;
                line += " (" + *model + ")";
            }
            if (auto scope = attribute(device, "scope"); scope && *scope == "Device") {
                record["peripheral"] = true;  // a mouse or a headset, not the computer's own battery
                line += " [peripheral]";
            }
            line += ":";
            // The percentage is preferred; the coarse level, a word such as "Normal", is read only
            // when no number is available.
            if (auto capacity = number_attribute(device, "capacity")) {
                record["percent"] = static_cast<std::int64_t>(*capacity);
                line += fmt::format(" {}%,", static_cast<std::int64_t>(*capacity));
            } else if (auto level = attribute(device, "capacity_level")) {
                record["level"] = *level;
                line += " level " + *level + ",";
            }
            // Lower case is for the sentence alone. The record and minutes_remaining use the
            // original spelling, which is compared with "Charging" and "Discharging" exactly.
            std::string lowered = status;
            for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            line += " " + lowered;
            // 135 minutes print as "about 2 h 15 min". An estimate exists only for charging or
            // discharging, so whatever is not "Charging" below is a discharging battery.
            if (auto minutes = minutes_remaining(device, status)) {
                record["minutes_remaining"] = *minutes;
                line += fmt::format(", about {} h {:02} min {}", *minutes / 60, *minutes % 60,
                                    status == "Charging" ? "until full" : "remaining");
            }
            text += line + "\n";
            batteries.push_back(std::move(record));
        } else if (type == "Mains" || type == "USB" || type == "UPS" || type.rfind("USB_", 0) == 0) {
            auto online = attribute(device, "online");
            // A missing online file counts as not connected.
            bool connected = online && *online == "1";
            text += fmt::format("Power adapter {} ({}): {}\n", name, type, connected ? "connected" : "not connected");
            adapters.push_back({{"name", name}, {"type", type}, {"online", connected}});
        }
    }
    // With both lists empty no line was written, and pop_back on an empty string would be
    // undefined, so this case gets its own text.
    if (batteries.empty() && adapters.empty())
        text = "No batteries or power adapters were found. This is normal for desktop computers and virtual "
               "machines, which run on mains power.";
    else
        text.pop_back();
    // This must be worked out before the adapters are moved into the structured record below.
    bool any_adapter_online = false;
    for (const auto& adapter : adapters) any_adapter_online = any_adapter_online || adapter["online"].get<bool>();
    json structured = {{"batteries", std::move(batteries)}, {"power_adapters", std::move(adapters)}};
    // Left out when no adapter is listed: a missing key means unknown, while false means adapters
    // exist and none is online.
    if (!structured["power_adapters"].empty()) structured["on_mains_power"] = any_adapter_online;
    return {text, std::move(structured), false};
}

}  // namespace

// Each handler captures its own copy of environment, so the tools stay usable after the caller's
// object is gone. The order of the push_back calls is the order in which this group is listed.
void add_system_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment) {
    // Shared by the two tools without parameters; additionalProperties set to false declares that
    // no argument is accepted.
    const json no_arguments = {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};

    tools.push_back(
        {tool_definition("get_current_time", "Current date and time",
                         "Get the current local date and time, with the UTC offset and the IANA time zone name. Give "
                         "timezone to get the time in another zone instead (an IANA name such as "
                         "\"America/New_York\", \"Asia/Tokyo\" or \"UTC\").",
                         {{"type", "object"},
                          {"properties",
                           {{"timezone",
                             {{"type", "string"},
                              {"description", "IANA time zone name; leave out for the computer's local zone."}}}}},
                          {"additionalProperties", false}},
                         true, false),
         [environment](const json& arguments) { return get_current_time(environment, arguments); }});

    tools.push_back(
        {tool_definition("get_system_info", "System information",
                         "Describe this computer: operating system and version, kernel, host name, CPU model and "
                         "number of processors, total and available memory, uptime and load averages.",
                         no_arguments, true, false),
         [environment](const json& arguments) { return get_system_info(environment, arguments); }});

    tools.push_back(
        {tool_definition("get_disk_usage", "Disk space",
                         "Show used, free and total disk space for the user's home directory and for the root file "
                         "system, or for the file system holding a given path under the home directory.",
                         {{"type", "object"},
                          {"properties",
                           {{"path",
                             {{"type", "string"},
                              {"description", "Optional path under the home directory (\"~/Videos\")."}}}}},
                          {"additionalProperties", false}},
                         true, false),
         [environment](const json& arguments) { return get_disk_usage(environment, arguments); }});

    tools.push_back(
        {tool_definition("get_power_status", "Battery and power",
                         "Show the charge and state of the batteries (percent, charging or discharging, estimated "
                         "time left) and whether power adapters are connected. A computer without batteries gets a "
                         "plain answer saying so.",
                         no_arguments, true, false),
         [environment](const json& arguments) { return get_power_status(environment, arguments); }});
}

}  // namespace qel::builtin
