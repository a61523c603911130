#include "platform/http/loopback_policy.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qel::http {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string text = ascii_lower(host);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!std::string_view(text).starts_with(name)) continue;
        const auto rest = std::string_view(text).substr(name.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && all_digits(rest.substr(1))) return true;
    }
    return false;
}

bool is_loopback_origin(std::string_view origin) {
    const std::string text = ascii_lower(origin);
    for (std::string_view scheme : {"http://", "https://"}) {
        if (std::string_view(text).starts_with(scheme)) return is_loopback_host(origin.substr(scheme.size()));
    }
    return false;
}

bool is_application_json(std::string_view content_type) {
    auto media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return ascii_lower(media) == "application/json";
}

}  // namespace qel::http
