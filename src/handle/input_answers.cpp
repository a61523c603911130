#include "handle/input_answers.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qel {
namespace {

const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string text_of(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

bool is_url_mode(const json& params) { return text_of(member(params, "mode")) == "url"; }

std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The texts a choice allows: "enum", or the "const" of each "oneOf"/"anyOf" entry; nullopt when
// the property names no choices.
std::optional<std::vector<std::string>> choices(const json& schema) {
    std::vector<std::string> allowed;
    if (const json* list = member(schema, "enum"); list && list->is_array()) {
        for (const auto& item : *list)
            if (item.is_string()) allowed.push_back(item.get<std::string>());
        return allowed;
    }
    for (const char* name : {"oneOf", "anyOf"}) {
        if (const json* list = member(schema, name); list && list->is_array()) {
            for (const auto& item : *list)
                if (const json* value = member(item, "const"); value && value->is_string())
                    allowed.push_back(value->get<std::string>());
            return allowed;
        }
    }
    return std::nullopt;
}

bool is_allowed(const std::optional<std::vector<std::string>>& allowed, const std::string& value) {
    return !allowed || std::find(allowed->begin(), allowed->end(), value) != allowed->end();
}

std::optional<double> number_of(const json& schema, const char* name) {
    const json* value = member(schema, name);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// Why `value` does not fit the property `schema`, or nullopt.
std::optional<std::pair<std::string, std::string>> misfit(const json& schema, const json& value) {
    const std::string type = text_of(member(schema, "type"));
    if (type == "string") {
        if (!value.is_string()) return std::make_pair("Input should be a valid string", "string_type");
        const auto& text = value.get_ref<const std::string&>();
        if (!is_allowed(choices(schema), text)) return std::make_pair("Input should be one of the choices offered", "enum");
        const auto length = static_cast<double>(code_points(text));
        if (const auto least = number_of(schema, "minLength"); least && length < *least)
            return std::make_pair(fmt::format("String should have at least {} characters", *least), "string_too_short");
        if (const auto most = number_of(schema, "maxLength"); most && length > *most)
            return std::make_pair(fmt::format("String should have at most {} characters", *most), "string_too_long");
        return std::nullopt;
    }
    if (type == "number" || type == "integer") {
        if (!value.is_number() || value.is_boolean()) return std::make_pair("Input should be a valid number", "number_type");
        const double number = value.get<double>();
        if (type == "integer" && !value.is_number_integer() && std::floor(number) != number)
            return std::make_pair("Input should be a valid integer", "int_type");
        if (const auto least = number_of(schema, "minimum"); least && number < *least)
            return std::make_pair(fmt::format("Input should be greater than or equal to {}", *least), "greater_than_equal");
        if (const auto most = number_of(schema, "maximum"); most && number > *most)
            return std::make_pair(fmt::format("Input should be less than or equal to {}", *most), "less_than_equal");
        return std::nullopt;
    }
    if (type == "boolean") {
        if (!value.is_boolean()) return std::make_pair("Input should be a valid boolean", "bool_type");
        return std::nullopt;
    }
    if (type == "array") {
        if (!value.is_array()) return std::make_pair("Input should be a valid list", "list_type");
        const json* items = member(schema, "items");
        const auto allowed = items ? choices(*items) : std::nullopt;
        for (const auto& item : value) {
            if (!item.is_string() || !is_allowed(allowed, item.get<std::string>()))
                return std::make_pair("Each item should be one of the choices offered", "enum");
        }
        const auto count = static_cast<double>(value.size());
        if (const auto least = number_of(schema, "minItems"); least && count < *least)
            return std::make_pair(fmt::format("List should have at least {} items", *least), "too_short");
        if (const auto most = number_of(schema, "maxItems"); most && count > *most)
            return std::make_pair(fmt::format("List should have at most {} items", *most), "too_long");
        return std::nullopt;
    }
    return std::make_pair("The requested schema gives this field no type that can be checked", "schema");
}

void check_form(const json& schema, json& content, CheckedAnswer& checked) {
    const json& properties = *member(schema, "properties");
    for (const auto& [name, property] : properties.items()) {
        if (!content.contains(name) && property.is_object() && property.contains("default"))
            content[name] = property["default"];
    }
    for (const auto& [name, value] : content.items()) {
        const auto property = properties.find(name);
        if (property == properties.end()) {
            checked.problems.push_back({json::array({"content", name}), "Extra inputs are not permitted", "extra_forbidden"});
            continue;
        }
        if (auto wrong = misfit(*property, value))
            checked.problems.push_back({json::array({"content", name}), std::move(wrong->first), std::move(wrong->second)});
    }
    if (const json* required = member(schema, "required"); required && required->is_array()) {
        for (const auto& name : *required)
            if (name.is_string() && !content.contains(name.get<std::string>()))
                checked.problems.push_back({json::array({"content", name}), "Field required", "missing"});
    }
}

void check_elicitation(const json& params, const json& answer, CheckedAnswer& checked) {
    const std::string action = text_of(member(answer, "action"));
    if (action != "accept" && action != "decline" && action != "cancel") {
        checked.problems.push_back(
            {json::array({"action"}), "Input should be 'accept', 'decline' or 'cancel'", "literal_error"});
        return;
    }
    json result = {{"action", action}};
    const json* content = member(answer, "content");
    if (action == "accept" && is_url_mode(params)) {
        if (content) checked.problems.push_back({json::array({"content"}), "A URL request takes no content", "extra_forbidden"});
    } else if (action == "accept") {
        if (content && !content->is_object()) {
            checked.problems.push_back({json::array({"content"}), "Input should be a valid dictionary", "dict_type"});
            return;
        }
        json filled = content ? *content : json::object();
        check_form(*member(params, "requestedSchema"), filled, checked);
        result["content"] = std::move(filled);
    }
    if (checked.problems.empty()) checked.result = std::move(result);
}

void check_sampling(const json& answer, CheckedAnswer& checked) {
    const std::string role = text_of(member(answer, "role"));
    if (role != "user" && role != "assistant")
        checked.problems.push_back({json::array({"role"}), "Input should be 'user' or 'assistant'", "literal_error"});
    const json* content = member(answer, "content");
    if (!content || !(content->is_object() || content->is_array()))
        checked.problems.push_back({json::array({"content"}), "Input should be a content block or a list of them", "dict_type"});
    const json* model = member(answer, "model");
    if (!model || !model->is_string())
        checked.problems.push_back({json::array({"model"}), "Input should be a valid string", "string_type"});
    if (checked.problems.empty()) checked.result = answer;
}

void check_roots(const json& answer, CheckedAnswer& checked) {
    const json* roots = member(answer, "roots");
    if (!roots || !roots->is_array()) {
        checked.problems.push_back({json::array({"roots"}), "Input should be a valid list", "list_type"});
        return;
    }
    for (std::size_t index = 0; index < roots->size(); ++index) {
        const std::string uri = text_of(member((*roots)[index], "uri"));
        if (!uri.starts_with("file://"))
            checked.problems.push_back({json::array({"roots", index, "uri"}), "A root's uri should begin with file://", "url_scheme"});
        if (const json* name = member((*roots)[index], "name"); name && !name->is_string())
            checked.problems.push_back({json::array({"roots", index, "name"}), "Input should be a valid string", "string_type"});
    }
    if (checked.problems.empty()) checked.result = answer;
}

}  // namespace

json answer_problems_detail(std::vector<AnswerProblem> problems) {
    json detail = json::array();
    for (auto& problem : problems) {
        json location = json::array({"body", "input_responses"});
        for (auto& step : problem.location) location.push_back(std::move(step));
        detail.push_back(
            json{{"loc", std::move(location)}, {"msg", std::move(problem.message)}, {"type", std::move(problem.type)}});
    }
    return detail;
}

CheckedAnswer check_answer(const std::string& method, const json& params, const json& answer) {
    CheckedAnswer checked;
    if (!answer.is_object()) {
        checked.problems.push_back({json::array(), "Input should be a valid dictionary", "dict_type"});
        return checked;
    }
    if (const json* error = member(answer, "error")) {
        const json* message = member(*error, "message");
        const json* code = member(*error, "code");
        if (!message || !message->is_string())
            checked.problems.push_back({json::array({"error", "message"}), "Input should be a valid string", "string_type"});
        else if (code && !code->is_number_integer())
            checked.problems.push_back({json::array({"error", "code"}), "Input should be a valid integer", "int_type"});
        else
            checked.error = std::make_pair(code ? code->get<int>() : -1, message->get<std::string>());
        return checked;
    }
    if (method == "elicitation/create") check_elicitation(params, answer, checked);
    else if (method == "sampling/createMessage") check_sampling(answer, checked);
    else check_roots(answer, checked);
    return checked;
}

std::optional<std::string> unusable_request(const std::string& method, const json& params) {
    if (method != "elicitation/create") return std::nullopt;
    const std::string mode = text_of(member(params, "mode"));
    if (mode == "url") {
        if (text_of(member(params, "url")).empty()) return "A URL elicitation needs a url";
        return std::nullopt;
    }
    if (!mode.empty() && mode != "form") return fmt::format("Unknown elicitation mode: {}", mode);
    const json* schema = member(params, "requestedSchema");
    const json* properties = schema ? member(*schema, "properties") : nullptr;
    if (!schema || text_of(member(*schema, "type")) != "object" || !properties || !properties->is_object())
        return "A form's requestedSchema must be an object schema with properties";
    for (const auto& [name, property] : properties->items()) {
        const std::string type = text_of(member(property, "type"));
        if (type != "string" && type != "number" && type != "integer" && type != "boolean" && type != "array")
            return fmt::format("The form field {} is not of a primitive type", name);
        if (type == "array" && !member(property, "items")) return fmt::format("The form field {} lists no items", name);
    }
    return std::nullopt;
}

}  // namespace qel
