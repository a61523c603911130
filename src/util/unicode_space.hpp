// Trimming of white space in the Unicode sense (no-break and ideographic spaces included), for
// texts that come from MCP servers and from the assistant's settings.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// True for the code points that count as white space: the ASCII controls TAB..CR and
// FS..US, SPACE, NEL, and the separators of Unicode category Zs, Zl and Zp.
bool is_unicode_space(char32_t code_point);

// The UTF-8 text without leading and trailing white space. Bytes that are not valid UTF-8 are
// never taken for white space, so they stay.
std::string trim_unicode_space(std::string_view text);

}  // namespace qel
