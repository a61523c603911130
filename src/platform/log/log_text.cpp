#include "platform/log/log_text.hpp"

#include <fmt/format.h>

namespace qel::log {
namespace {

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A C1 control in UTF-8: C2 80 .. C2 9F.
bool is_c1_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xc2 &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

bool kept(std::string_view text, std::size_t at) {
    const char c = text[at];
    return c == '\t' || (c == '\n' && at + 1 == text.size());
}


// A text as Python's repr() writes it: single quotes unless the text holds a single quote and no
// double quote.
std::string python_repr(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == quote) out += '\\';
                out += c;
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string cut(std::string_view value, std::size_t limit) { return cut(value, limit, value.size()); }

std::string cut(std::string_view start, std::size_t limit, std::size_t total) {
    if (total <= limit) return std::string(start);
    std::size_t end = std::min(limit, start.size());
    // Step back over continuation bytes to the start of the sequence the bound falls into.
    while (end > 0 && end < start.size() && (static_cast<unsigned char>(start[end]) & 0xc0) == 0x80) --end;
    return fmt::format("{} ... [cut: {} bytes in all]", start.substr(0, end), total);
}

bool needs_escaping(std::string_view message) {
    for (std::size_t at = 0; at < message.size(); ++at) {
        const auto c = static_cast<unsigned char>(message[at]);
        if (is_c0_or_del(c) && !kept(message, at)) return true;
        if (c == 0xc2 && is_c1_at(message, at)) return true;
    }
    return false;
}

std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    for (std::size_t at = 0; at < message.size(); ++at) {
        const auto c = static_cast<unsigned char>(message[at]);
        if (is_c0_or_del(c) && !kept(message, at)) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && is_c1_at(message, at)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[at + 1]));
            ++at;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string format_seconds(double seconds) {
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string format_text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += python_repr(items[i]);
    }
    return out + "]";
}

}  // namespace qel::log
