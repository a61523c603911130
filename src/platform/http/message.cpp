#include "platform/http/message.hpp"

namespace qel::http {
namespace {

// From this many bytes of text at its top level, a document is measured before it is written.
constexpr std::size_t measure_from_bytes = 256 * 1024;

// Counts what a serializer writes, and keeps nothing.
class ByteCounter final : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    void write_character(char) override { ++bytes; }
    void write_characters(const char*, std::size_t length) override { bytes += length; }
    std::size_t bytes = 0;
};

std::size_t top_level_text_bytes(const json& document) {
    if (document.is_string()) return document.get_ref<const std::string&>().size();
    std::size_t bytes = 0;
    if (document.is_structured())
        for (const json& item : document)
            if (item.is_string()) bytes += item.get_ref<const std::string&>().size();
    return bytes;
}

void write_compact(const json& document, nlohmann::detail::output_adapter_t<char> output) {
    nlohmann::detail::serializer<json> serializer(std::move(output), ' ', json::error_handler_t::replace);
    serializer.dump(document, false, false, 0);
}

}  // namespace

std::string dump_compact(const json& document) {
    std::string text;
    // A text of many megabytes that grows as it is written holds its old and its new buffer at
    // each step: its final size is counted first, at the price of a second walk.
    if (top_level_text_bytes(document) >= measure_from_bytes) {
        auto counter = std::make_shared<ByteCounter>();
        write_compact(document, counter);
        text.reserve(counter->bytes);
    }
    write_compact(document, std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text));
    return text;
}

Response json_response(Status status, const json& document) {
    Response response{status, 11};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = dump_compact(document);
    response.prepare_payload();
    return response;
}

Response text_response(Status status, std::string text) {
    Response response{status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

Response detail_response(Status status, const std::string& detail) {
    return json_response(status, json{{"detail", detail}});
}

}  // namespace qel::http
