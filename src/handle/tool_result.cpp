#include "handle/tool_result.hpp"

#include <fmt/format.h>

namespace qel {
namespace {

const json* item_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

const std::string* item_string(const json& object, const char* key) {
    const json* value = item_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The bytes that base64 text stands for: every six bits of its alphabet (standard or URL-safe)
// make one byte per eight; padding and line breaks count nothing.
std::size_t decoded_size(const std::string& base64) {
    std::size_t digits = 0;
    for (const char c : base64) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '-' || c == '_')
            ++digits;
    }
    return digits * 6 / 8;
}

// "[image: image/png, 68 bytes]": what the model is told of an item it cannot read.
std::string binary_line(const std::string& kind, const json& carrier, const char* data_key) {
    std::string line = "[" + kind;
    const char* between = ": ";
    if (const std::string* mime = item_string(carrier, "mimeType")) {
        line += between + *mime;
        between = ", ";
    }
    if (const std::string* data = item_string(carrier, data_key))
        line += fmt::format("{}{} bytes", between, decoded_size(*data));
    return line + "]";
}

std::string link_line(const json& item) {
    const std::string* name = item_string(item, "name");
    const std::string* uri = item_string(item, "uri");
    std::string line = "[resource_link: ";
    if (name) line += *name;
    if (name && uri) line += ", ";
    if (uri) line += *uri;
    return line + "]";
}

// The text of an item or of its embedded resource, where it has one.
json* own_text(json& item) {
    if (!item.is_object()) return nullptr;
    if (const auto text = item.find("text"); text != item.end() && text->is_string()) return &*text;
    if (const auto resource = item.find("resource"); resource != item.end() && resource->is_object())
        if (const auto text = resource->find("text"); text != resource->end() && text->is_string()) return &*text;
    return nullptr;
}

// The item's text, which `take` moves out of the item; or its one line.
std::string item_text(json& item, bool take) {
    if (json* text = own_text(item)) return take ? std::move(text->get_ref<std::string&>()) : text->get<std::string>();
    const std::string* type = item_string(item, "type");
    const std::string kind = type ? *type : "unknown";
    if (const json* resource = item_member(item, "resource"); resource != nullptr && resource->is_object())
        return binary_line(kind, *resource, "blob");
    if (kind == "resource_link") return link_line(item);
    if (item_member(item, "data") != nullptr || item_member(item, "mimeType") != nullptr) return binary_line(kind, item, "data");
    return "[" + kind + "]";
}

}  // namespace

json tool_call_document(const std::string& tool_name, json result, bool full) {
    const json* is_error = item_member(result, "isError");
    const bool flagged = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    json* content = result.is_object() && result.contains("content") ? &result["content"] : nullptr;
    const json* structured = item_member(result, "structuredContent");
    if (structured != nullptr && structured->is_null()) structured = nullptr;

    json text;
    if (content != nullptr && content->is_array() && !content->empty()) {
        std::string joined;
        bool first = true;
        for (json& item : *content) {
            std::string piece = item_text(item, !full);
            if (first)
                joined = std::move(piece);
            else
                (joined += '\n') += piece;
            first = false;
        }
        text = std::move(joined);
    } else if (structured != nullptr) {
        text = structured->dump(-1, ' ', false, json::error_handler_t::replace);
    }

    json document{{"tool", tool_name}, {"isError", flagged}, {"result", std::move(text)}};
    if (full) {
        document["content"] = content != nullptr ? std::move(*content) : json::array();
        if (structured != nullptr) document["structuredContent"] = std::move(result["structuredContent"]);
    }
    return document;
}

}  // namespace qel
