#include "platform/mcp/modern/header_value.hpp"

namespace qel::mcp::modern {

namespace {

constexpr std::string_view sentinel_prefix = "=?base64?";
constexpr std::string_view sentinel_suffix = "?=";

// Visible ASCII and the space. RFC 9110 also allows a tab inside a field value, but the
// conformance suite's server, like other intermediaries, takes any tab for a value to encode,
// and an encoded value is always understood.
bool header_safe(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

bool travels_plain(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
    if (value.starts_with(sentinel_prefix) && value.ends_with(sentinel_suffix)) return false;
    for (const char c : value)
        if (!header_safe(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned triple = static_cast<unsigned char>(bytes[at]) << 16 |
                                static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                static_cast<unsigned char>(bytes[at + 2]);
        out += alphabet[triple >> 18 & 63];
        out += alphabet[triple >> 12 & 63];
        out += alphabet[triple >> 6 & 63];
        out += alphabet[triple & 63];
    }
    const std::size_t rest = bytes.size() - at;
    if (rest > 0) {
        unsigned triple = static_cast<unsigned char>(bytes[at]) << 16;
        if (rest == 2) triple |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        out += alphabet[triple >> 18 & 63];
        out += alphabet[triple >> 12 & 63];
        out += rest == 2 ? alphabet[triple >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string encode_header_value(std::string_view value) {
    if (travels_plain(value)) return std::string(value);
    std::string encoded(sentinel_prefix);
    encoded += base64(value);
    encoded += sentinel_suffix;
    return encoded;
}

}  // namespace qel::mcp::modern
