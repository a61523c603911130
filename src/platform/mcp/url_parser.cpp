#include "platform/mcp/url_parser.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

namespace qel::mcp {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }  // browsers read "\" as "/" in http(s) URLs

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Browsers drop surrounding controls and spaces and every tab or newline inside.
std::string clean_input(std::string_view text) {
    auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outside(text.front())) text.remove_prefix(1);
    while (!text.empty() && outside(text.back())) text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    return cleaned;
}

// The scheme of `text` in lower case, if it starts with one ("scheme:").
std::optional<std::string> scheme_of(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return ascii_lower(text.substr(0, i));
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// Bytes that may not travel raw in a request target are percent-encoded, as browsers do.
void append_encoded(std::string& out, std::string_view part, bool query) {
    for (char c : part) {
        auto byte = static_cast<unsigned char>(c);
        bool encode = byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' ||
                      (query ? c == '\'' : (c == '`' || c == '{' || c == '}'));
        if (encode)
            out += fmt::format("%{:02X}", byte);
        else
            out.push_back(c);
    }
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// `path` starts with "/" (backslashes already turned into slashes).
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::size_t start = 1;;) {
        const std::size_t end = path.find('/', start);
        const bool last = end == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
        if (is_double_dot(segment)) {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string result;
    for (auto segment : kept) {
        result.push_back('/');
        result.append(segment);
    }
    return result.empty() ? "/" : result;
}

// path (starting with "/" or "\"), optional query ("?..."), optional fragment; into a target.
std::string make_target(std::string_view path_query_fragment) {
    std::string_view rest = path_query_fragment;
    rest = rest.substr(0, rest.find('#'));
    std::size_t question = rest.find('?');
    std::string path{rest.substr(0, question)};
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty()) path = "/";
    std::string target;
    append_encoded(target, remove_dot_segments(path), false);
    if (question != std::string_view::npos) append_encoded(target, rest.substr(question), true);
    return target;
}

bool valid_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

// host[:port] of an authority (user information already removed) into `url`.
bool parse_host_port(std::string_view hostport, HttpUrl& url) {
    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return false;
        std::string literal{hostport.substr(1, close - 1)};
        if (literal.find('%') != std::string::npos) return false;  // zone ids are not for URLs
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address_v6(literal, ec);
        if (ec) return false;
        url.host = address.to_string();
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
        }
    } else {
        std::size_t colon = hostport.find(':');
        std::string_view name = hostport.substr(0, colon);
        if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
        if (name.empty() || !std::all_of(name.begin(), name.end(), valid_name_char)) return false;
        url.host = ascii_lower(name);
    }
    if (port_text.empty()) {
        url.port = default_port(url.scheme);
        return true;
    }
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return false;
    while (port_text.size() > 1 && port_text.front() == '0') port_text.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return false;
    url.port = static_cast<std::uint16_t>(value);
    return true;
}

// Everything after "scheme:" of an absolute URL whose scheme is already known to be http(s).
std::optional<HttpUrl> parse_after_scheme(std::string scheme, std::string_view rest) {
    HttpUrl url;
    url.scheme = std::move(scheme);
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    // User information ends at the LAST "@": "http://good.example@evil.example/" is evil.example.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!parse_host_port(authority, url)) return std::nullopt;
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    url.target = make_target(tail.empty() || is_slash(tail.front()) ? std::string(tail) : "/" + std::string(tail));
    return url;
}

}  // namespace

std::string HttpUrl::authority() const {
    std::string text = ipv6() ? "[" + host + "]" : host;
    if (port != default_port(scheme)) text += ":" + std::to_string(port);
    return text;
}

std::string HttpUrl::origin() const {
    return scheme + "://" + (ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string HttpUrl::href() const { return scheme + "://" + authority() + target; }

std::string HttpUrl::str() const { return redact_url(href()); }

namespace {

constexpr std::string_view mask = "***";

// "a=1&b&c=" as "a=***&***&c=".
void append_masked_query(std::string& out, std::string_view query) {
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view part = query.substr(start, end - start);
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos)
            out += part.empty() ? std::string_view() : mask;
        else if (equals + 1 == part.size())
            out += part;
        else
            out.append(part.substr(0, equals + 1)).append(mask);
        if (end == query.size()) break;
        out.push_back('&');
        start = end + 1;
    }
}

// Where the authority of `text` begins and ends, or nullopt when it has no scheme.
std::optional<std::pair<std::size_t, std::size_t>> authority_span(std::string_view text) {
    const auto scheme = scheme_of(text);
    if (!scheme) return std::nullopt;
    std::size_t start = scheme->size() + 1;
    while (start < text.size() && is_slash(text[start])) ++start;
    return std::make_pair(start, std::min(text.find_first_of("/\\?#", start), text.size()));
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char lower = ascii_lower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string redact_url(std::string_view text) {
    std::string out;
    std::size_t rest = 0;
    if (const auto authority = authority_span(text)) {
        const std::string_view host_part = text.substr(authority->first, authority->second - authority->first);
        const std::size_t at = host_part.rfind('@');
        out.append(text.substr(0, authority->first));
        if (at != std::string_view::npos) out.append(mask).append("@");
        out.append(at == std::string_view::npos ? host_part : host_part.substr(at + 1));
        rest = authority->second;
    }
    const std::size_t fragment = std::min(text.find('#', rest), text.size());
    const std::size_t question = std::min(text.find('?', rest), fragment);
    out.append(text.substr(rest, question - rest));
    if (question < fragment) {
        out.push_back('?');
        append_masked_query(out, text.substr(question + 1, fragment - question - 1));
    }
    if (fragment + 1 < text.size()) out.append("#").append(mask);
    return out;
}

std::optional<std::string> take_user_info(std::string& text) {
    const auto authority = authority_span(text);
    if (!authority) return std::nullopt;
    const std::string_view host_part =
        std::string_view(text).substr(authority->first, authority->second - authority->first);
    const std::size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view info = host_part.substr(0, at);
    const std::size_t colon = info.find(':');
    const std::string password = colon == std::string_view::npos ? std::string() : percent_decode(info.substr(colon + 1));
    std::string credentials = percent_decode(info.substr(0, colon)) + ":" + password;
    text.erase(authority->first, at + 1);
    return credentials;
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
    std::string cleaned = clean_input(text);
    auto scheme = scheme_of(cleaned);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    return parse_after_scheme(*scheme, std::string_view(cleaned).substr(scheme->size() + 1));
}

std::optional<HttpUrl> resolve_http_url(const HttpUrl& base, std::string_view reference) {
    std::string cleaned = clean_input(reference);
    std::string_view ref = cleaned;
    if (auto scheme = scheme_of(ref)) {
        std::string_view rest = ref.substr(scheme->size() + 1);
        // "http:path" with the base's own scheme is a relative reference for browsers.
        if (*scheme != base.scheme || (!rest.empty() && is_slash(rest.front()))) return parse_http_url(ref);
        ref = rest;
    }
    if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return parse_http_url(base.scheme + ":" + std::string(ref));

    HttpUrl url = base;
    std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
    if (!ref.empty() && is_slash(ref.front())) {
        url.target = make_target(ref);
    } else if (!ref.empty() && ref.front() == '?') {
        url.target = make_target(std::string(base_path) + std::string(ref));
    } else if (ref.empty() || ref.front() == '#') {
        // Same document: the fragment is never sent, the base target stays as it is.
    } else {
        std::string_view directory = base_path.substr(0, base_path.rfind('/') + 1);
        url.target = make_target(std::string(directory) + std::string(ref));
    }
    return url;
}

}  // namespace qel::mcp
