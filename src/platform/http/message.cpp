#include "platform/http/message.hpp"

#include "platform/http/json_writer.hpp"

namespace qel::http {
namespace {

std::size_t top_level_text_bytes(const json& document) {
    if (document.is_string()) return document.get_ref<const std::string&>().size();
    std::size_t bytes = 0;
    if (document.is_structured())
        for (const json& item : document)
            if (item.is_string()) bytes += item.get_ref<const std::string&>().size();
    return bytes;
}

}  // namespace

std::string dump_compact(const json& document) {
    return written_text([&document](JsonWriter& writer) { writer.value(document); }, top_level_text_bytes(document));
}

Response json_response(Status status, const json& document) {
    return json_text_response(status, dump_compact(document));
}

Response json_text_response(Status status, std::string body) {
    Response response{status, 11};
    response.set(bhttp::field::content_type, "application/json");
    response.body() = std::move(body);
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
