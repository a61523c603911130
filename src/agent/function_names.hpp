// Function names that every model API accepts, ^[A-Za-z0-9_-]{1,64}$ (OpenAI allows 64 characters,
// Anthropic 128; neither allows a full stop), built from the server and tool names.
//
// A safe name is "{server part}__{tool part}". Each part is its name as it is when the name is made
// of those characters alone and fits; otherwise it is the name with every other character run
// replaced by "_", cut short, and followed by "_" and eight hex digits of a hash of the whole name.
// The hash is fixed (FNV-1a), so a name stays the same across restarts and builds, and names that
// the replacement or the cut would make equal stay apart. A server part never holds "__" and never
// ends with "_", so the first "__" of a safe name ends its server part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::size_t max_safe_name_length = 64;
// The longest server part, which leaves the tool part at least 30 characters.
inline constexpr std::size_t max_safe_server_part_length = 32;

// The server part of the server's safe names.
std::string safe_server_part(std::string_view server_name);

// The safe name of the server's tool.
std::string safe_function_name(std::string_view server_name, std::string_view tool_name);

// The server part of a name that has the shape of a safe name (no full stop, a "__" after at least
// one character); nullopt for any other name.
std::optional<std::string_view> server_part_of_safe_name(std::string_view name);

// Whether the name matches ^[A-Za-z0-9_-]{1,64}$.
bool is_safe_function_name(std::string_view name);

}  // namespace qel
