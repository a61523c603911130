#include "platform/mcp/modern/header_value.hpp"

#include "platform/base64.hpp"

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

std::string encode_header_value(std::string_view value) {
    if (travels_plain(value)) return std::string(value);
    std::string encoded(sentinel_prefix);
    encoded += base64(value);
    encoded += sentinel_suffix;
    return encoded;
}

}  // namespace qel::mcp::modern
