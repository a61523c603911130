// Reading tool arguments with errors a model can act on, and formatting numbers for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qel::builtin {

// Each throws mcp::ToolError naming the argument when it has the wrong type or range; an absent
// or null argument gives the default (or std::nullopt).
std::optional<std::string> string_argument(const json& arguments, std::string_view name);
std::string required_string_argument(const json& arguments, std::string_view name);
bool bool_argument(const json& arguments, std::string_view name, bool fallback);
std::int64_t int_argument(const json& arguments, std::string_view name, std::int64_t fallback, std::int64_t min,
                          std::int64_t max);

// "1.5 GiB", "512 bytes".
std::string format_bytes(std::uint64_t bytes);
// Text from outside cut to `limit` bytes (at a character boundary) with "…" when cut.
std::string shorten(std::string_view text, std::size_t limit = 200);

}  // namespace qel::builtin
