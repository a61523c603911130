/*
 * Scans JSON text for string literals without parsing the rest of it. Each literal is bounded by
 * its closing quote and classed as a member name or a value by whether a colon follows; only
 * values over the limit are decoded and cut out of the copied text. The decoder takes the inside
 * of one literal and gives up at the first invalid byte or escape, which makes the whole scan give
 * up too.
 */
#include "platform/json_long_strings.hpp"

#include "platform/json_text.hpp"

namespace qel {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point that is no surrogate half; the decoder has refused or joined those before
// it calls. 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Where the string literal that opens at `quote` ends (the index of its closing quote), or npos.
std::size_t literal_end(std::string_view text, std::size_t quote) {
    std::size_t at = quote + 1;
    for (;;) {
        // After a backslash that ends the text, `at` lies past the end; the search then yields
        // npos, so the literal counts as unterminated.
        at = text.find_first_of("\"\\", at);
        if (at == std::string_view::npos) return at;
        if (text[at] == '"') return at;
        at += 2;  // an escape: the next character cannot end the literal
    }
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    std::size_t at = 0;
    while (at < literal.size()) {
        // Runs of plain ASCII go over at once.
        std::size_t run = at;
        while (run < literal.size()) {
            const auto c = static_cast<unsigned char>(literal[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(literal.data() + at, run - at);
        at = run;
        if (at == literal.size()) break;
        const auto c = static_cast<unsigned char>(literal[at]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(literal, at);
            if (length == 0) return std::nullopt;
            out.append(literal.data() + at, length);
            at += length;
            continue;
        }
        if (c != '\\' || at + 1 >= literal.size()) return std::nullopt;  // a control character or a bare quote
        const char escaped = literal[at + 1];
        if (escaped == 'u') {
            long code_point = escaped_code_unit(literal, at);
            // A low surrogate may only follow a high one, so one met first is refused, as is a
            // negative result.
            if (code_point < 0 || (code_point >= 0xDC00 && code_point <= 0xDFFF)) return std::nullopt;
            at += 6;
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                const long low = escaped_code_unit(literal, at);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                at += 6;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, static_cast<unsigned long>(code_point));
            continue;
        }
        at += 2;
        switch (escaped) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

std::optional<HollowedJson> hollow_out_long_strings(std::string_view text) {
    HollowedJson hollowed;
    std::size_t copied = 0;    // text before this is in hollowed.text already
    std::size_t values = 0;    // string values passed so far
    std::size_t at = 0;
    for (;;) {
        const std::size_t quote = text.find('"', at);
        if (quote == std::string_view::npos) break;
        const std::size_t end = literal_end(text, quote);
        if (end == std::string_view::npos) return std::nullopt;
        at = end + 1;
        std::size_t next = at;
        while (next < text.size() && is_json_space(text[next])) ++next;
        if (next < text.size() && text[next] == ':') continue;  // a member name
        // Short values take a number too: the parser's string callback counts every value, names
        // excepted, and matches on this place.
        const std::size_t place = values++;
        if (end - quote - 1 <= long_string_bytes) continue;
        auto value = decode_json_string(text.substr(quote + 1, end - quote - 1));
        if (!value) return std::nullopt;
        // Copies the stretch since the last cut, up to the opening quote; `copied` then resumes
        // after the closing one.
        hollowed.text.append(text.data() + copied, quote - copied);
        hollowed.text += "\"\"";
        copied = at;
        hollowed.values.emplace_back(place, std::move(*value));
    }
    // With nothing cut out, the caller can parse the original and no copy of the text is made.
    if (hollowed.values.empty()) return std::nullopt;
    hollowed.text.append(text.data() + copied, text.size() - copied);
    return hollowed;
}

}  // namespace qel
