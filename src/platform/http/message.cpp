#include "platform/http/message.hpp"

namespace qel::http {

std::string dump_compact(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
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
