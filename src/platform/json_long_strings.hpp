// Long string values of a JSON text, decoded apart from the rest of it.
//
// nlohmann's lexer keeps two growing copies of every token while it reads it (the raw text, for
// its messages, and the decoded value), so a tool result of 10 MiB took three times its size to
// parse. The parser hands such values to this decoder instead: it reads the text once, decodes
// each long value into a string of its final size, and leaves the rest of the text, with those
// values emptied, for the lexer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// A string value of more bytes than this (as written) is decoded apart.
inline constexpr std::size_t long_string_bytes = 64 * 1024;

struct HollowedJson {
    // The text with every long string value written as "".
    std::string text;
    // The decoded long values, each with its place among all string values (member names not
    // counted) in the order of the text.
    std::vector<std::pair<std::size_t, std::string>> values;
};

// nullopt when the text holds no long string value, or when one of them is not valid JSON text
// (the caller then parses the text as it is, which reports the fault).
std::optional<HollowedJson> hollow_out_long_strings(std::string_view text);

// The value of the JSON string literal whose inside (without the quotes) is `literal`: escapes
// resolved, UTF-8 checked as strictly as nlohmann's lexer does; nullopt when it is not valid.
std::optional<std::string> decode_json_string(std::string_view literal);

}  // namespace qel
