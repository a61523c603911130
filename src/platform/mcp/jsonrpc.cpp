#include "platform/mcp/jsonrpc.hpp"

#include <charconv>
#include <limits>

#include "platform/json_text.hpp"

namespace qel::mcp::jsonrpc {

std::optional<std::int64_t> response_id(const json& message) {
    auto found = message.find("id");
    if (found == message.end()) return std::nullopt;
    const json& id = *found;
    if (!id.is_number_integer()) return std::nullopt;
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return id.get<std::int64_t>();
}

bool same_id(const json& a, const json& b) {
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    if (!a.is_number_integer() || !b.is_number_integer()) return false;
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
        // (nlohmann would compare them after a cast that wraps.)
        const json& is_signed = a.is_number_unsigned() ? b : a;
        const json& is_unsigned = a.is_number_unsigned() ? a : b;
        const auto value = is_signed.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == is_unsigned.get<std::uint64_t>();
    }
    return a == b;
}

std::optional<std::string> repair_text(std::string_view text) {
    static constexpr std::string_view replacement_escape = "\\ufffd";
    static constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";
    std::string out;
    bool changed = false;
    bool in_string = false;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                out += replacement_bytes;
                changed = true;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        if (!in_string || c != '\\') {
            if (c == '"') in_string = !in_string;
            out.push_back(c);
            ++i;
            continue;
        }
        const int unit = escaped_code_unit(text, i);
        // (A high surrogate is only well-formed with a low one after it.)
        const int next = unit >= 0xD800 && unit <= 0xDBFF ? escaped_code_unit(text, i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {  // a lone surrogate
            out += replacement_escape;
            changed = true;
            i += 6;
        } else {
            // Any other escape: copy the backslash and the character it escapes.
            out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
            i += 2;
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

std::optional<std::int64_t> scan_top_level_id(std::string_view text) {
    std::size_t depth = 0;
    std::size_t i = 0;
    // The most recent string at depth 1 and whether it stands where a key does (after '{' or ',').
    bool expecting_key = false;
    std::string_view last_key;
    bool key_ready = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            if (depth == 1 && expecting_key) {
                last_key = text.substr(start, std::min(i, text.size()) - start);
                key_ready = true;
            }
            expecting_key = false;
            ++i;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            expecting_key = depth == 1 && c == '{';
            key_ready = false;
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
            key_ready = false;
        } else if (c == ',') {
            expecting_key = depth == 1;
            key_ready = false;
        } else if (c == ':' && depth == 1 && key_ready) {
            key_ready = false;
            if (last_key != "id") {
                ++i;
                continue;
            }
            std::size_t at = i + 1;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
            if (error != std::errc{} || end == text.data() + at) return std::nullopt;
            // 2.0 or 2e0 is no integer id.
            if (end != text.data() + text.size() && (*end == '.' || *end == 'e' || *end == 'E')) return std::nullopt;
            return value;
        }
        ++i;
    }
    return std::nullopt;
}

json make_request(std::int64_t id, const std::string& method, const json& params) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message;
}

json make_notification(const std::string& method, const json& params) {
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message;
}

json make_result(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

json make_error(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string encode(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_message(const json& message) {
    auto error = message.find("error");
    if (error != message.end() && error->is_object()) {
        auto text = error->find("message");
        if (text != error->end() && text->is_string() && !text->get_ref<const std::string&>().empty())
            return text->get<std::string>();
        auto code = error->find("code");
        if (code != error->end() && code->is_number_integer())
            return "error " + std::to_string(code->get<std::int64_t>()) + " without a message";
    }
    if (error != message.end() && error->is_string()) return error->get<std::string>();
    return "error without a message";
}

std::string preview(const std::string& text, std::size_t limit) {
    std::string shown = text.size() > limit ? text.substr(0, limit) + "..." : text;
    // Keep the log readable and valid UTF-8 whatever the server wrote.
    return json(shown).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qel::mcp::jsonrpc
