#include "platform/http/json_body.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/async/offload.hpp"
#include "platform/json_limits.hpp"
#include "platform/json_parse.hpp"

namespace qel::http {

std::variant<json, JsonParseError> parse_json(std::string_view text, std::size_t max_depth) {
    if (json_too_deep(text, max_depth))
        return JsonParseError{"JSON nested more than " + std::to_string(max_depth) + " levels deep", 0};
    JsonParseError failure;
    if (auto document = parse_json_text(text, &failure.message, &failure.position)) return std::move(*document);
    return failure;
}

bool is_json_content_type(std::string_view content_type) {
    // Without a ';' find() returns npos and the whole text is kept. For example,
    // "application/vnd.api+json; charset=utf-8" is cut to "application/vnd.api+json", which passes
    // by its suffix.
    auto media = std::string(content_type.substr(0, content_type.find(';')));
    media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }),
                media.end());
    media = ascii_lower(media);
    // A blank content type counts as JSON. The raw value is tested too, because ";charset=utf-8"
    // also leaves media empty but is refused.
    if (media.empty() && content_type.find_first_not_of(" \t") == std::string_view::npos) return true;
    constexpr std::string_view prefix = "application/";
    if (!media.starts_with(prefix)) return false;
    const auto subtype = std::string_view(media).substr(prefix.size());
    return subtype == "json" || subtype.ends_with("+json");
}

JsonBody::JsonBody(const Request& request)
    : JsonBody(request[bhttp::field::content_type], request.body()) {}

awaitable<JsonBody> JsonBody::read(const Request& request) {
    co_return co_await run_off_loop_from(request.body().size(), [&request] { return JsonBody(request); });
}

JsonBody::JsonBody(std::string_view content_type, std::string_view body) {
    if (body.empty()) {
        problem(json::array({"body"}), "Field required", "missing");
        return;
    }
    if (!is_json_content_type(content_type)) {
        problem(json::array({"body"}), "Input should be a JSON object (Content-Type application/json)",
                "model_attributes_type");
        return;
    }
    auto parsed = parse_json(body);
    if (auto* error = std::get_if<JsonParseError>(&parsed)) {
        problem(json::array({"body", error->position}), "JSON decode error: " + error->message, "json_invalid");
        return;
    }
    document_ = std::move(std::get<json>(parsed));
    if (!document_.is_object()) {
        problem(json::array({"body"}), "Input should be a valid dictionary or object to extract fields from",
                "model_attributes_type");
        return;
    }
    usable_ = true;
}

void JsonBody::problem(json location, std::string message, std::string type) {
    problems_.push_back(json{{"loc", std::move(location)}, {"msg", std::move(message)}, {"type", std::move(type)}});
}

const json* JsonBody::field(std::string_view name) {
    if (!usable_) return nullptr;
    auto found = document_.find(name);
    if (found == document_.end()) {
        problem(json::array({"body", name}), "Field required", "missing");
        return nullptr;
    }
    // Points into document_, so it is valid only while this object keeps its document. A field
    // holding null is found too: it then fails the accessor's type check instead of being reported
    // as missing.
    return &*found;
}

std::optional<std::string> JsonBody::string_of(std::string_view name, const json* value) {
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        problem(json::array({"body", name}), "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<json> JsonBody::object_of(std::string_view name, const json* value) {
    if (!value) return std::nullopt;
    if (!value->is_object()) {
        problem(json::array({"body", name}), "Input should be a valid dictionary", "dict_type");
        return std::nullopt;
    }
    return *value;
}

std::optional<std::string> JsonBody::text(std::string_view name) { return string_of(name, field(name)); }

std::optional<json> JsonBody::object(std::string_view name) { return object_of(name, field(name)); }

std::optional<std::variant<std::string, std::vector<std::string>>> JsonBody::text_or_texts(std::string_view name) {
    const json* value = field(name);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (!value->is_array()) {
        problem(json::array({"body", name}), "Input should be a valid string or a list of strings", "union_type");
        return std::nullopt;
    }
    std::vector<std::string> texts;
    // A bad item does not end the loop, so each gets its own entry: ["a", 1, "b", 2] reports
    // indexes 1 and 3 and returns nothing. An empty array is accepted as an empty list.
    bool all_texts = true;
    for (std::size_t index = 0; index < value->size(); ++index) {
        const auto& item = (*value)[index];
        if (item.is_string()) {
            texts.push_back(item.get<std::string>());
        } else {
            problem(json::array({"body", name, index}), "Input should be a valid string", "string_type");
            all_texts = false;
        }
    }
    if (!all_texts) return std::nullopt;
    return texts;
}

const json* JsonBody::optional_field(std::string_view name) const {
    if (!usable_) return nullptr;
    const auto found = document_.find(name);
    return found == document_.end() || found->is_null() ? nullptr : &*found;
}

bool JsonBody::flag(std::string_view name) {
    const json* value = optional_field(name);
    if (!value) return false;
    if (!value->is_boolean()) {
        problem(json::array({"body", name}), "Input should be a valid boolean", "bool_type");
        return false;
    }
    return value->get<bool>();
}

std::optional<std::string> JsonBody::optional_text(std::string_view name) {
    return string_of(name, optional_field(name));
}

std::optional<json> JsonBody::optional_object(std::string_view name) {
    return object_of(name, optional_field(name));
}

void JsonBody::refuse(std::string_view name, std::string message, std::string type) {
    problem(json::array({"body", name}), std::move(message), std::move(type));
}

bool JsonBody::choice(std::string_view name, std::string_view only) {
    const json* value = optional_field(name);
    if (!value) return false;
    if (!value->is_string() || value->get_ref<const std::string&>() != only) {
        problem(json::array({"body", name}), fmt::format("Input should be '{}'", only), "literal_error");
        return false;
    }
    return true;
}

Response JsonBody::rejection() const {
    return json_response(Status::unprocessable_entity, json{{"detail", problems_}});
}

}  // namespace qel::http
