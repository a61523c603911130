/*
 * Measures bracket nesting in one pass over the characters, without parsing or recursion, so the
 * depth of the input costs no stack.
 */
#include "platform/json_limits.hpp"

#include <algorithm>

namespace qel {

std::size_t json_text_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer with nothing open is skipped, since the unsigned count would wrap.
            --depth;
        }
    }
    return deepest;
}

}  // namespace qel
