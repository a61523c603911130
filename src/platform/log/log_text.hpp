// Making outside text safe to put into a log line, and writing values the same way in every line.
//
// A log line is one record: a name from a configuration file or an MCP server that carries a
// line feed could otherwise forge whole lines, and an escape sequence could rewrite the terminal
// that shows standard error. A value logged whole (an initialize result, tool parameters) could
// otherwise make one line larger than the log file's rotation size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::log {

// The bound on one value logged whole.
inline constexpr std::size_t max_value_bytes = 16 * 1024;
// The bound on a whole message, for what no call site cuts itself.
inline constexpr std::size_t max_message_bytes = 64 * 1024;

// `value` itself when it has at most `limit` bytes; otherwise its first bytes up to `limit` (never
// splitting a UTF-8 sequence) followed by " ... [cut: N bytes in all]".
std::string cut(std::string_view value, std::size_t limit = max_value_bytes);
// The same for a text of `total` bytes of which only the beginning, `start`, was kept.
std::string cut(std::string_view start, std::size_t limit, std::size_t total);

// Whether `message` needs escape_controls (a fast check for the common case).
bool needs_escaping(std::string_view message);

// Control characters written as escapes: line feed as \n, carriage return as \r, every other C0
// control, DEL and the C1 controls (U+0080..U+009F) as \xNN or \u00NN. A tab, and one line feed that
// ends the message, stay as they are: they cannot start a forged line.
std::string escape_controls(std::string_view message);

// A number of seconds as Python prints a float ("30.0", "0.5").
std::string format_seconds(double seconds);
// A list of texts as Python prints a list: ['a', 'b'], and ["it's"] for a text with a quote.
std::string format_text_list(const std::vector<std::string>& items);

}  // namespace qel::log
