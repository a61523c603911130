#include "agent/function_names.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qel {
namespace {

constexpr std::string_view separator = "__";
// "_" and eight hex digits.
constexpr std::size_t hash_suffix_length = 9;

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool only_allowed(std::string_view name) {
    for (const char c : name)
        if (!allowed(c)) return false;
    return true;
}

// FNV-1a over the bytes, folded to 32 bits: fixed by definition, unlike std::hash.
std::string hash_hex(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{:08x}", static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

// The name with every run of other characters (a multi-byte character is one run) and of "_"
// as one "_", at most `limit` characters, without a trailing "_"; then the hash of the whole name.
std::string replaced_with_hash(std::string_view name, std::size_t limit) {
    std::string kept;
    for (const char c : name) {
        if (kept.size() >= limit) break;
        if (allowed(c) && c != '_') {
            kept += c;
        } else if (kept.empty() || kept.back() != '_') {
            kept += '_';
        }
    }
    while (!kept.empty() && kept.back() == '_') kept.pop_back();
    if (!kept.empty()) kept += '_';
    return kept + hash_hex(name);
}

std::string safe_tool_part(std::string_view tool_name, std::size_t budget) {
    if (!tool_name.empty() && tool_name.size() <= budget && only_allowed(tool_name)) return std::string(tool_name);
    return replaced_with_hash(tool_name, budget - hash_suffix_length);
}

}  // namespace

std::string safe_server_part(std::string_view server_name) {
    if (!server_name.empty() && server_name.size() <= max_safe_server_part_length && only_allowed(server_name) &&
        server_name.find(separator) == std::string_view::npos && server_name.back() != '_')
        return std::string(server_name);
    return replaced_with_hash(server_name, max_safe_server_part_length - hash_suffix_length);
}

std::string safe_function_name(std::string_view server_name, std::string_view tool_name) {
    std::string name = safe_server_part(server_name);
    const std::size_t budget = max_safe_name_length - name.size() - separator.size();
    name += separator;
    return name + safe_tool_part(tool_name, budget);
}

std::optional<std::string_view> server_part_of_safe_name(std::string_view name) {
    if (name.find('.') != std::string_view::npos) return std::nullopt;
    const std::size_t at = name.find(separator);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return name.substr(0, at);
}

bool is_safe_function_name(std::string_view name) {
    return !name.empty() && name.size() <= max_safe_name_length && only_allowed(name);
}

}  // namespace qel
