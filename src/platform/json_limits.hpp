// A bound on the nesting of JSON that comes from outside (MCP servers, configuration files).
//
// Parsing is iterative, but copying, comparing and writing a document each recurse once per level,
// so a document nested deep enough (a hundred thousand brackets fit in a few hundred kilobytes)
// overflows the stack wherever it is next copied or logged. Refusing it where it enters keeps every
// later walk bounded. Real documents stay far below the bound.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

inline constexpr std::size_t max_untrusted_json_depth = 512;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count); text
// that is not JSON is measured all the same.
std::size_t json_text_depth(std::string_view text);

inline bool json_too_deep(std::string_view text, std::size_t max_depth = max_untrusted_json_depth) {
    return json_text_depth(text) > max_depth;
}

}  // namespace qel
