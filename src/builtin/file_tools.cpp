// list_directory, search_files and read_text_file: read-only, confined to the home directory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "builtin/arguments.hpp"
#include "builtin/confinement.hpp"
#include "builtin/tools.hpp"

namespace qel::builtin {
namespace {

constexpr std::int64_t kDefaultDepth = 5;
constexpr std::int64_t kMaxDepth = 10;
constexpr std::int64_t kDefaultResults = 50;
constexpr std::int64_t kMaxResults = 500;
constexpr std::int64_t kDefaultReadBytes = 64 * 1024;
constexpr std::int64_t kMaxReadBytes = 1024 * 1024;

struct Entry {
    std::string name;
    std::string type;  // "directory", "file", "symlink", "other"
    std::uint64_t size = 0;
};

std::string type_of(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "symlink";
    return "other";
}

struct Listing {
    std::vector<Entry> entries;
    bool complete = true;  // false: the directory holds more than were read
};

// At most `limit` entries of an open directory (the descriptor stays the caller's), sorted by name.
// Reading stops there: a folder of a million names costs no more than one of `limit`.
Listing read_entries(int dir_fd, bool include_hidden, std::size_t limit) {
    int own = ::dup(dir_fd);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
        if (own >= 0) ::close(own);
        throw mcp::ToolError(fmt::format("Cannot read the directory: {}.", std::strerror(errno)));
    }
    Listing listing;
    while (dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (!include_hidden && name.front() == '.') continue;
        if (listing.entries.size() >= limit) {
            listing.complete = false;
            break;
        }
        Entry entry{name, "other", 0};
        struct stat info {};
        if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.type = type_of(info.st_mode);
            if (S_ISREG(info.st_mode)) entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        listing.entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
}

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string describe(const Entry& entry) {
    if (entry.type == "directory") return entry.name + "/";
    if (entry.type == "file") return fmt::format("{} ({})", entry.name, format_bytes(entry.size));
    if (entry.type == "symlink") return entry.name + " (symbolic link)";
    return entry.name + " (special file)";
}

mcp::ToolOutcome list_directory(const Environment& environment, const json& arguments) {
    HomeConfinement home(environment.home);
    std::string path = home.resolve(string_argument(arguments, "path").value_or("~"));
    bool include_hidden = bool_argument(arguments, "include_hidden", false);
    UniqueFd fd = home.open(path, O_RDONLY | O_DIRECTORY);
    const std::size_t limit = environment.listing_limit;
    const Listing listing = read_entries(fd.get(), include_hidden, limit);
    const std::vector<Entry>& entries = listing.entries;

    const char* hidden_note = include_hidden ? "" : " (hidden entries not shown)";
    json listed = json::array();
    std::string text;
    if (entries.empty())
        text = fmt::format("{} is empty{}.", path, hidden_note);
    else if (listing.complete)
        text = fmt::format("{} holds {} entr{}{}:\n", path, entries.size(), entries.size() == 1 ? "y" : "ies",
                           hidden_note);
    else
        text = fmt::format("{} holds more than {} entries{}; the first {} read from it are listed, in name order:\n",
                           path, limit, hidden_note, limit);
    for (const Entry& entry : entries) {
        text += describe(entry) + "\n";
        json record = {{"name", entry.name}, {"type", entry.type}};
        if (entry.type == "file") record["size"] = entry.size;
        listed.push_back(std::move(record));
    }
    if (!listing.complete)
        text += "… and more not shown; use search_files to find names in this folder.\n";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    json structured = {{"path", path}, {"entries", std::move(listed)}, {"truncated", !listing.complete}};
    return {text, std::move(structured), false};
}

struct Search {
    Search(const HomeConfinement& home_, std::size_t visit_limit_) : home(home_), visit_limit(visit_limit_) {}

    const HomeConfinement& home;
    const std::size_t visit_limit;
    std::string pattern;
    int flags = 0;
    bool include_hidden = false;
    std::int64_t max_depth = kDefaultDepth;
    std::size_t max_results = kDefaultResults;
    std::size_t visited = 0;
    // Entries read but not yet looked at, in the directories along the way down. They count
    // against the bound as well, so that what is held in memory never exceeds it.
    std::size_t pending = 0;
    bool truncated = false;
    bool hit_visit_limit = false;
    std::vector<std::pair<std::string, Entry>> found;

    // Depth 1 is the starting directory's own entries. Links are listed but never followed.
    void walk(int dir_fd, const std::string& directory, std::int64_t depth) {
        Listing listing;
        try {
            listing = read_entries(dir_fd, include_hidden, visit_limit - visited - pending);
        } catch (const mcp::ToolError&) {
            return;  // an unreadable directory deep down is not the search's failure
        }
        if (!listing.complete) hit_visit_limit = true;
        std::size_t left = listing.entries.size();
        pending += left;
        for (const Entry& entry : listing.entries) {
            if (truncated) break;
            --left;
            --pending;
            ++visited;
            std::string path = join(directory, entry.name);
            if (home.is_private(path)) continue;
            if (::fnmatch(pattern.c_str(), entry.name.c_str(), flags) == 0) {
                if (found.size() >= max_results) {
                    truncated = true;
                    break;
                }
                found.emplace_back(path, entry);
            }
            if (entry.type == "directory" && depth < max_depth) {
                UniqueFd child(::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.get() >= 0) walk(child.get(), path, depth + 1);
            }
        }
        pending -= left;
    }
};

bool has_wildcard(const std::string& pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

mcp::ToolOutcome search_files(const Environment& environment, const json& arguments) {
    HomeConfinement home(environment.home);
    std::string pattern = required_string_argument(arguments, "pattern");
    if (pattern.size() > 1024) throw mcp::ToolError("The pattern is too long (at most 1024 bytes).");
    std::string path = home.resolve(string_argument(arguments, "path").value_or("~"));
    Search search(home, environment.search_visit_limit);
    // A plain word finds names that contain it, which is what a person asking means.
    search.pattern = has_wildcard(pattern) ? pattern : "*" + pattern + "*";
    search.flags = bool_argument(arguments, "case_sensitive", false) ? 0 : FNM_CASEFOLD;
    search.include_hidden = bool_argument(arguments, "include_hidden", false);
    search.max_depth = int_argument(arguments, "max_depth", kDefaultDepth, 1, kMaxDepth);
    search.max_results = static_cast<std::size_t>(int_argument(arguments, "max_results", kDefaultResults, 1, kMaxResults));
    UniqueFd fd = home.open(path, O_RDONLY | O_DIRECTORY);
    search.walk(fd.get(), path, 1);

    std::string text;
    if (search.found.empty())
        text = fmt::format("No names matching {} under {} (searched {} level{} deep{}).\n", in_quotes(pattern), path,
                           search.max_depth, search.max_depth == 1 ? "" : "s",
                           search.include_hidden ? "" : ", hidden entries skipped");
    else
        text = fmt::format("{} match{} for {} under {}:\n", search.found.size(), search.found.size() == 1 ? "" : "es",
                           in_quotes(pattern), path);
    json matches = json::array();
    for (const auto& [match_path, entry] : search.found) {
        std::string line = match_path;
        if (entry.type == "directory") line += "/";
        else if (entry.type == "file") line += fmt::format(" ({})", format_bytes(entry.size));
        else if (entry.type == "symlink") line += " (symbolic link)";
        text += line + "\n";
        json record = {{"path", match_path}, {"type", entry.type}};
        if (entry.type == "file") record["size"] = entry.size;
        matches.push_back(std::move(record));
    }
    if (search.truncated)
        text += fmt::format("Stopped after {} results; narrow the pattern or the folder to see the rest.\n",
                            search.max_results);
    if (search.hit_visit_limit)
        text += fmt::format("Stopped after looking at {} entries; search a smaller folder to see the rest.\n",
                            search.visit_limit);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    json structured = {{"path", path},
                       {"pattern", pattern},
                       {"matches", std::move(matches)},
                       {"truncated", search.truncated || search.hit_visit_limit}};
    return {text, std::move(structured), false};
}

// How many continuation bytes follow a lead byte; -1 for a byte that cannot start a character.
int continuation_bytes(unsigned char byte) {
    if (byte < 0x80) return 0;
    if ((byte >> 5) == 0x6) return 1;
    if ((byte >> 4) == 0xE) return 2;
    if ((byte >> 3) == 0x1E) return 3;
    return -1;
}

// Text means UTF-8 without NUL bytes. When the data was cut, a character cut off by the end is
// allowed; its length is returned through `complete` (where whole characters end).
bool is_utf8_text(const std::string& data, bool cut, std::size_t& complete) {
    std::size_t i = 0;
    complete = 0;
    while (i < data.size()) {
        auto byte = static_cast<unsigned char>(data[i]);
        int extra = continuation_bytes(byte);
        if (byte == 0 || extra < 0) return false;
        std::size_t available = std::min<std::size_t>(static_cast<std::size_t>(extra), data.size() - i - 1);
        for (std::size_t k = 1; k <= available; ++k)
            if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
        if (available < static_cast<std::size_t>(extra)) return cut;
        i += static_cast<std::size_t>(extra) + 1;
        complete = i;
    }
    return true;
}

mcp::ToolOutcome read_text_file(const Environment& environment, const json& arguments) {
    HomeConfinement home(environment.home);
    std::string path = home.resolve(required_string_argument(arguments, "path"));
    auto limit = static_cast<std::size_t>(int_argument(arguments, "max_bytes", kDefaultReadBytes, 1, kMaxReadBytes));
    // Non-blocking, so that opening a FIFO does not wait for a writer; checked as a regular file below.
    UniqueFd fd = home.open(path, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw mcp::ToolError(fmt::format("Cannot read {}: {}.", in_quotes(path), std::strerror(errno)));
    if (S_ISDIR(info.st_mode))
        throw mcp::ToolError(fmt::format("{} is a directory; use list_directory to see what it holds.", in_quotes(path)));
    if (!S_ISREG(info.st_mode)) throw mcp::ToolError(fmt::format("{} is not a regular file.", in_quotes(path)));

    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw mcp::ToolError(fmt::format("Cannot read {}: {}.", in_quotes(path), std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const bool truncated = got > limit;
    data.resize(std::min(got, limit));
    std::size_t complete = 0;
    if (!is_utf8_text(data, truncated, complete))
        throw mcp::ToolError(fmt::format("{} is not a text file (it holds binary data or is not UTF-8), so it is not "
                                         "shown.",
                                         in_quotes(path)));
    if (truncated) {
        data.resize(complete);  // without a character the bound cut in half
        data += fmt::format("\n\n[The file is {} long; only its first {} are shown. Ask with a larger max_bytes "
                            "(at most {}) to see more.]",
                            format_bytes(static_cast<std::uint64_t>(info.st_size)), format_bytes(limit),
                            format_bytes(kMaxReadBytes));
    }
    return {std::move(data), json(), false};
}

}  // namespace

void add_file_tools(std::vector<mcp::ServerTool>& tools, const Environment& environment) {
    const json path_property = {{"type", "string"},
                                {"description",
                                 "A path in the user's home directory: \"~\" or \"~/Documents\", a path relative to "
                                 "home such as \"Documents/notes.txt\", or an absolute path under home."}};
    json home_path_property = path_property;
    home_path_property["default"] = "~";
    const json hidden_property = {{"type", "boolean"},
                                  {"description", "Include hidden entries (names starting with a dot)."},
                                  {"default", false}};

    tools.push_back(
        {tool_definition("list_directory", "List a folder",
                         "List the files and folders in a directory under the user's home directory, with sizes. "
                         "Hidden entries are skipped unless include_hidden is true. Read-only; paths outside the "
                         "home directory are refused.",
                         {{"type", "object"},
                          {"properties",
                           {{"path", home_path_property},
                            {"include_hidden", hidden_property}}},
                          {"additionalProperties", false}},
                         true, false),
         [environment](const json& arguments) { return list_directory(environment, arguments); }});

    tools.push_back(
        {tool_definition(
             "search_files", "Find files by name",
             "Find files and folders whose names match a pattern, searching a folder under the user's home "
             "directory and its subfolders. The pattern is a shell glob such as \"*.pdf\" or \"report-202?-*\"; a "
             "plain word such as \"invoice\" finds names containing it. Case-insensitive unless case_sensitive is "
             "true. Hidden entries and symbolic links to folders are not searched. Returns absolute paths.",
             {{"type", "object"},
              {"properties",
               {{"pattern", {{"type", "string"}, {"description", "Glob pattern or word to match against names."}}},
                {"path", home_path_property},
                {"max_depth",
                 {{"type", "integer"},
                  {"minimum", 1},
                  {"maximum", kMaxDepth},
                  {"default", kDefaultDepth},
                  {"description", "How many folder levels deep to search (1: only the folder itself)."}}},
                {"max_results",
                 {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxResults}, {"default", kDefaultResults}}},
                {"case_sensitive", {{"type", "boolean"}, {"default", false}}},
                {"include_hidden", hidden_property}}},
              {"required", {"pattern"}},
              {"additionalProperties", false}},
             true, false),
         [environment](const json& arguments) { return search_files(environment, arguments); }});

    tools.push_back(
        {tool_definition("read_text_file", "Read a text file",
                         "Read a UTF-8 text file under the user's home directory (notes, documents in plain text, "
                         "source code, configuration). Binary files are refused with an error. Long files are cut "
                         "after max_bytes, with a note saying so.",
                         {{"type", "object"},
                          {"properties",
                           {{"path", path_property},
                            {"max_bytes",
                             {{"type", "integer"},
                              {"minimum", 1},
                              {"maximum", kMaxReadBytes},
                              {"default", kDefaultReadBytes},
                              {"description", "Read at most this many bytes from the start of the file."}}}}},
                          {"required", {"path"}},
                          {"additionalProperties", false}},
                         true, false),
         [environment](const json& arguments) { return read_text_file(environment, arguments); }});
}

}  // namespace qel::builtin
