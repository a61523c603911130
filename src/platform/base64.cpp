#include "platform/base64.hpp"

namespace qel {
namespace {

std::string encode(std::string_view bytes, const char* alphabet, bool padded) {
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
        if (rest == 2) out += alphabet[triple >> 6 & 63];
        if (padded) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace qel
