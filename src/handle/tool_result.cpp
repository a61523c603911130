#include "handle/tool_result.hpp"

#include <fmt/format.h>

#include "platform/http/json_writer.hpp"
#include "platform/http/message.hpp"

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

// The text of an item or of its embedded resource, where it has one (Item: json or const json).
template <class Item>
Item* own_text(Item& item) {
    if (!item.is_object()) return nullptr;
    if (const auto text = item.find("text"); text != item.end() && text->is_string()) return &*text;
    if (const auto resource = item.find("resource"); resource != item.end() && resource->is_object())
        if (const auto text = resource->find("text"); text != resource->end() && text->is_string()) return &*text;
    return nullptr;
}

// The line that stands for an item without text of its own.
std::string stand_in_line(const json& item) {
    const std::string* type = item_string(item, "type");
    const std::string kind = type ? *type : "unknown";
    if (const json* resource = item_member(item, "resource"); resource != nullptr && resource->is_object())
        return binary_line(kind, *resource, "blob");
    if (kind == "resource_link") return link_line(item);
    if (item_member(item, "data") != nullptr || item_member(item, "mimeType") != nullptr) return binary_line(kind, item, "data");
    return "[" + kind + "]";
}

// The item's text, moved out of the item; or its line.
std::string taken_text(json& item) {
    if (json* text = own_text(item)) return std::move(text->get_ref<std::string&>());
    return stand_in_line(item);
}

// The items' texts or lines (`piece` of each) joined with a newline.
template <class Content, class Piece>
std::string joined_pieces(Content& content, Piece piece) {
    std::string joined;
    bool first = true;
    for (auto& item : content) {
        if (first)
            joined = piece(item);
        else
            (joined += '\n') += piece(item);
        first = false;
    }
    return joined;
}

// What stands in a full answer's "result" for the items' texts joined: a binary value, which no
// document read from JSON holds.
json joined_items_mark() { return json::binary({}); }

bool marks_joined_items(const json& document) {
    const json* result = item_member(document, "result");
    return result != nullptr && result->is_binary();
}

void write_joined(http::JsonWriter& writer, const json& content) {
    writer.raw("\"");
    bool first = true;
    for (const json& item : content) {
        if (!first) writer.raw("\\n");
        first = false;
        if (const json* text = own_text(item))
            writer.unquoted(*text);
        else
            writer.unquoted(json(stand_in_line(item)));
    }
    writer.raw("\"");
}

std::size_t text_bytes(const json& content) {
    std::size_t bytes = 0;
    for (const json& item : content)
        if (const json* text = own_text(item)) bytes += text->get_ref<const std::string&>().size();
    return bytes;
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
        // The full answer keeps each text once, in its item; answer_body joins them as it writes.
        text = full ? joined_items_mark() : json(joined_pieces(*content, taken_text));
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

std::string answer_body(const json& document) {
    if (!marks_joined_items(document)) return http::dump_compact(document);
    const json& content = document.at("content");
    const auto write = [&](http::JsonWriter& writer) {
        writer.raw("{");
        bool first = true;
        for (auto member = document.begin(); member != document.end(); ++member) {
            if (!first) writer.raw(",");
            first = false;
            writer.value(json(member.key()));
            writer.raw(":");
            if (member.value().is_binary())
                write_joined(writer, content);
            else
                writer.value(member.value());
        }
        writer.raw("}");
    };
    return http::written_text(write, 2 * text_bytes(content));
}

std::optional<json> with_result_spelled_out(const json& document) {
    if (!marks_joined_items(document)) return std::nullopt;
    json spelled = document;
    spelled["result"] = joined_pieces(document.at("content"), [](const json& item) {
        const json* text = own_text(item);
        return text != nullptr ? text->get<std::string>() : stand_in_line(item);
    });
    return spelled;
}

}  // namespace qel
