#include "platform/mcp/modern/param_headers.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "platform/mcp/modern/header_value.hpp"
#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp::modern {

namespace {

constexpr std::string_view annotation = "x-mcp-header";

// Keywords whose subschemas lie off the `properties` chain: an annotation under any of them
// makes the tool invalid. Those of the second list map names to subschemas.
constexpr std::array<std::string_view, 14> subschema_keywords = {
    "items", "prefixItems", "contains", "additionalProperties", "unevaluatedProperties", "unevaluatedItems",
    "propertyNames", "oneOf", "anyOf", "allOf", "not", "if", "then", "else"};
constexpr std::array<std::string_view, 5> subschema_map_keywords = {"patternProperties", "dependentSchemas",
                                                                    "dependencies", "$defs", "definitions"};

// RFC 9110 section 5.6.2 tchar.
bool token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!token_char(c)) return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string where(const std::vector<std::string>& path) {
    if (path.empty()) return "the schema's root";
    std::string joined;
    for (const auto& key : path) joined += (joined.empty() ? "" : ".") + key;
    return "\"" + joined + "\"";
}

class Scanner {
   public:
    ParamHeaderScan scan(const json& schema) {
        std::vector<std::string> path;
        visit(schema, path, true);
        return std::move(result_);
    }

   private:
    ParamHeaderScan result_;
    std::vector<std::string> seen_lower_;

    void visit(const json& schema, std::vector<std::string>& path, bool reachable) {
        if (result_.fault || !schema.is_object()) return;
        if (const auto found = schema.find(annotation); found != schema.end()) {
            check(schema, *found, path, reachable);
            if (result_.fault) return;
        }
        if (const auto properties = schema.find("properties");
            properties != schema.end() && properties->is_object()) {
            for (const auto& [key, child] : properties->items()) {
                path.push_back(key);
                visit(child, path, reachable);
                path.pop_back();
            }
        }
        for (const auto keyword : subschema_keywords) {
            const auto sub = schema.find(keyword);
            if (sub == schema.end()) continue;
            if (sub->is_array())
                for (const auto& branch : *sub) visit(branch, path, false);
            else
                visit(*sub, path, false);
        }
        for (const auto keyword : subschema_map_keywords) {
            const auto sub = schema.find(keyword);
            if (sub == schema.end() || !sub->is_object()) continue;
            for (const auto& branch : *sub) visit(branch, path, false);
        }
    }

    void check(const json& schema, const json& value, const std::vector<std::string>& path, bool reachable) {
        if (!reachable || path.empty()) {
            result_.fault = "x-mcp-header at " + where(path) +
                            " is not on a property reached through \"properties\" alone";
            return;
        }
        if (!value.is_string() || !token(value.get_ref<const std::string&>())) {
            result_.fault = "x-mcp-header of " + where(path) + " is not a valid header name token";
            return;
        }
        const auto& name = value.get_ref<const std::string&>();
        const auto type = schema.find("type");
        const bool primitive = type != schema.end() && type->is_string() &&
                               (*type == "string" || *type == "integer" || *type == "boolean");
        if (!primitive) {
            result_.fault = "x-mcp-header of " + where(path) + " is on a property not typed string, integer or boolean";
            return;
        }
        auto folded = lower(name);
        for (const auto& seen : seen_lower_)
            if (seen == folded) {
                result_.fault = "x-mcp-header \"" + name + "\" is declared twice (names compare without case)";
                return;
            }
        seen_lower_.push_back(std::move(folded));
        result_.headers.push_back({path, name});
    }
};

// JavaScript's safe integers: what every SDK can compare exactly.
constexpr double max_safe_integer = 9007199254740991.0;

std::optional<std::string> header_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max_safe_integer)) return std::nullopt;
        return std::to_string(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n > static_cast<std::int64_t>(max_safe_integer) || n < -static_cast<std::int64_t>(max_safe_integer))
            return std::nullopt;
        return std::to_string(n);
    }
    if (value.is_number_float()) {
        // 42.0 is the integer 42 to a JavaScript server, which compares numerically anyway.
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        if (std::trunc(d) == d) {
            if (std::fabs(d) > max_safe_integer) return std::nullopt;
            return std::to_string(static_cast<std::int64_t>(d));
        }
        return value.dump();
    }
    return std::nullopt;
}

const json* value_at(const json& root, const std::vector<std::string>& path) {
    const json* node = &root;
    for (const auto& key : path) {
        if (!node->is_object()) return nullptr;
        const auto found = node->find(key);
        if (found == node->end()) return nullptr;
        node = &*found;
    }
    return node;
}

}  // namespace

ParamHeaderScan scan_param_headers(const json& input_schema) { return Scanner{}.scan(input_schema); }

std::vector<HttpHeader> param_headers(const std::vector<ParamHeader>& declared, const json& arguments) {
    std::vector<HttpHeader> headers;
    for (const auto& header : declared) {
        const json* value = value_at(arguments, header.path);
        if (!value || value->is_null()) continue;
        if (auto text = header_text(*value))
            headers.push_back({std::string(header_param_prefix) + header.name, encode_header_value(*text)});
    }
    return headers;
}

ToolsWithUsableHeaders drop_tools_with_broken_headers(std::vector<json> tools) {
    ToolsWithUsableHeaders out;
    for (auto& tool : tools) {
        const auto schema = tool.is_object() ? tool.find("inputSchema") : tool.end();
        auto scan = schema != tool.end() ? scan_param_headers(*schema) : ParamHeaderScan{};
        if (scan.fault) {
            const auto name = tool.find("name");
            out.rejected.push_back(
                {name != tool.end() && name->is_string() ? name->get<std::string>() : std::string(), *scan.fault});
            continue;
        }
        out.tools.push_back(std::move(tool));
    }
    return out;
}

}  // namespace qel::mcp::modern
