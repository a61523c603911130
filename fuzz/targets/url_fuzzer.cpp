// URL parsing and reference resolution: a configured server's "url" and an SSE "endpoint" event,
// both outside text. Whatever is accepted must be normalised for good (its text parses back to the
// same URL), carry a host and a target, and hold nothing that cannot travel in a request line; a
// reference that cannot name an authority must stay on the base's origin.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

void check_url(const HttpUrl& url, const char* what) {
    const std::string context = std::string(what) + ": ";
    fuzz::require(url.scheme == "http" || url.scheme == "https", context + "scheme");
    fuzz::require(!url.host.empty(), context + "empty host");
    fuzz::require(url.target.starts_with('/'), context + "target without a leading slash");
    fuzz::require(url.target.find('#') == std::string::npos, context + "fragment in the target");
    const std::string text = url.href();
    fuzz::require(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f; }),
                  context + "a byte that cannot travel in a request line");
    auto again = parse_http_url(text);
    fuzz::require(again.has_value() && *again == url, context + "the URL's own text parses differently");
    fuzz::require(same_origin(*again, url), context + "origin changed by a round trip");
}

// No colon and no slash of either kind: nothing that could name a scheme or an authority.
bool cannot_leave_origin(std::string_view reference) {
    return reference.find_first_of(":/\\") == std::string_view::npos;
}

void check(std::string_view text) {
    if (auto url = parse_http_url(text)) check_url(*url, "parsed");

    static const HttpUrl bases[] = {*parse_http_url("http://127.0.0.1:8931/sse?session=1"),
                                    *parse_http_url("https://[::1]/a/b/c"),
                                    *parse_http_url("http://example.com")};
    for (const auto& base : bases) {
        auto resolved = resolve_http_url(base, text);
        if (!resolved) {
            fuzz::require(!cannot_leave_origin(text), "a plain relative reference was refused");
            continue;
        }
        check_url(*resolved, "resolved");
        if (cannot_leave_origin(text)) fuzz::require(same_origin(*resolved, base), "a plain relative reference left the origin");
    }
}

}  // namespace
}  // namespace qel::mcp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qel::mcp::check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
