#include "platform/mcp/jsonrpc.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qel::mcp::jsonrpc {
namespace {

bool has_usable_id(const json& message) {
    auto id = message.find("id");
    return id != message.end() && !id->is_null();
}

}  // namespace

Kind classify(const json& message) {
    if (!message.is_object()) return Kind::invalid;
    if (message.contains("method")) {
        if (!message["method"].is_string()) return Kind::invalid;
        return has_usable_id(message) ? Kind::request : Kind::notification;
    }
    if (message.contains("error")) return has_usable_id(message) ? Kind::response : Kind::error_without_id;
    if (message.contains("result") && has_usable_id(message)) return Kind::response;
    return Kind::invalid;
}

std::optional<std::int64_t> response_id(const json& message) {
    auto found = message.find("id");
    if (found == message.end()) return std::nullopt;
    const json& id = *found;
    if (id.is_number_integer()) {
        if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return id.get<std::int64_t>();
    }
    if (id.is_number_float()) {
        double value = id.get<double>();
        if (std::trunc(value) != value || std::abs(value) > 9.0e15) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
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
