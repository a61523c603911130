// The event-stream parser reading an SSE body. The first input byte chooses how the rest is cut
// into pieces; the events must not depend on the cut, and with a small size bound the parser may
// refuse the stream but must otherwise agree. An "endpoint" event's data is resolved against the
// stream's URL as the SSE transport does before it posts anything there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/mcp/sse_parser.hpp"
#include "platform/mcp/url_parser.hpp"

namespace qel::mcp {
namespace {

struct Outcome {
    std::vector<SseEvent> events;
    std::optional<std::uint64_t> retry_ms;
    bool refused = false;
};

// Piece sizes from a small generator seeded by the control byte: 1 to 64 bytes, irregularly.
Outcome parse_in_pieces(std::string_view stream, std::uint8_t seed, std::size_t max_data_bytes) {
    Outcome outcome;
    SseParser parser(max_data_bytes);
    std::uint32_t state = seed * 2654435761u + 1;
    try {
        while (!stream.empty()) {
            state = state * 1103515245u + 12345u;
            const std::size_t size = seed == 0 ? stream.size() : 1 + (state >> 16) % 64;
            auto events = parser.feed(stream.substr(0, size));
            stream.remove_prefix(std::min(size, stream.size()));
            for (auto& event : events) outcome.events.push_back(std::move(event));
        }
    } catch (const SseLimitError&) {
        outcome.refused = true;
    }
    outcome.retry_ms = parser.retry_ms();
    return outcome;
}

void check_endpoint(const SseEvent& event) {
    static const HttpUrl stream_url = *parse_http_url("http://127.0.0.1:8931/sse");
    auto endpoint = resolve_http_url(stream_url, event.data);
    if (!endpoint) return;
    fuzz::require(!endpoint->host.empty() && endpoint->target.starts_with('/'), "a resolved endpoint lacks host or target");
    // What the transport posts to must parse back to the same place.
    fuzz::require(parse_http_url(endpoint->href()) == endpoint, "a resolved endpoint does not survive its own text");
    (void)same_origin(*endpoint, stream_url);
}

void check(std::string_view stream, std::uint8_t seed) {
    // Larger than any input: nothing is refused.
    constexpr std::size_t unbounded = 64u * 1024u * 1024u;
    const Outcome whole = parse_in_pieces(stream, 0, unbounded);
    fuzz::require(!whole.refused, "a stream within the bound was refused");
    const Outcome cut = parse_in_pieces(stream, seed, unbounded);
    fuzz::require(!cut.refused, "a cut stream within the bound was refused");
    fuzz::require(cut.events == whole.events, "the events depend on how the stream was cut");
    fuzz::require(cut.retry_ms == whole.retry_ms, "the retry time depends on how the stream was cut");

    const Outcome bounded = parse_in_pieces(stream, seed, 32);
    if (!bounded.refused) fuzz::require(bounded.events == whole.events, "a small bound changed the events without refusing");
    for (const auto& event : bounded.events) fuzz::require(event.data.size() <= 32, "an event exceeds the bound");

    for (const auto& event : whole.events) {
        fuzz::require(!event.type.empty(), "an event without a type");
        if (event.type == "endpoint") check_endpoint(event);
    }
}

}  // namespace
}  // namespace qel::mcp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    qel::mcp::check(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
    return 0;
}
