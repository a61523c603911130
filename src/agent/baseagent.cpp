#include "agent/baseagent.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "agent/function_names.hpp"
#include "util/unicode_space.hpp"

namespace qel {
namespace {

std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only what a function-calling client needs of a property: its type and its description.
json property_description(const std::string& tool_name, const std::string& property_name, const json& schema) {
    if (!schema.is_object()) {
        throw std::runtime_error(
            fmt::format("schema of property '{}' of tool '{}' is not an object", property_name, tool_name));
    }
    const auto type = schema.find("type");
    const auto description = schema.find("description");
    return json{{"type", type != schema.end() ? *type : json("string")},
                {"description", description != schema.end() ? *description : json("")}};
}

// "parameters" as the plain format has it: each property's type and description.
json plain_parameters(const std::string& tool_name, const json* schema) {
    json properties = json::object();
    json required = json::array();
    if (schema != nullptr) {
        if (const auto declared = schema->find("properties"); declared != schema->end()) {
            if (!declared->is_object()) {
                throw std::runtime_error(fmt::format("properties of tool '{}' are not an object", tool_name));
            }
            for (const auto& [name, property] : declared->items()) {
                properties[name] = property_description(tool_name, name, property);
            }
        }
        if (const auto listed = schema->find("required"); listed != schema->end()) required = *listed;
    }
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The input schema as the server gave it. References stay as they are: inlining a "$ref" cannot
// be done for every schema (a recursive one has no end), and a reference to another document
// would mean fetching what a server names, which we never do.
json full_parameters(const json* schema) {
    if (schema == nullptr) return json{{"type", "object"}, {"properties", json::object()}};
    return *schema;
}

}  // namespace

json function_description(const std::string& server_name, const json& tool, FunctionFormat format) {
    const std::string tool_name = text_member(tool, "name");
    const json* schema = nullptr;
    if (const auto found = tool.find("inputSchema"); found != tool.end() && !found->is_null() && !found->empty()) {
        if (!found->is_object()) {
            throw std::runtime_error(fmt::format("input schema of tool '{}' is not an object", tool_name));
        }
        schema = &*found;
    }
    json description{{"name", format.safe_names ? safe_function_name(server_name, tool_name) : server_name + "." + tool_name},
                     {"description", trim_unicode_space(text_member(tool, "description"))},
                     {"parameters", format.full_schema ? full_parameters(schema) : plain_parameters(tool_name, schema)}};
    if (format.full_schema) {
        const auto annotations = tool.find("annotations");
        const bool annotated = annotations != tool.end() && annotations->is_object();
        // Servers written for 2025-03-26 put the title among the annotations.
        if (const auto title = tool.find("title"); title != tool.end() && title->is_string())
            description["title"] = *title;
        else if (annotated && annotations->contains("title") && (*annotations)["title"].is_string())
            description["title"] = (*annotations)["title"];
        if (annotated) description["annotations"] = *annotations;
    }
    return description;
}

const std::vector<json>& BaseAgent::function_list_of(const std::string& server_name, FunctionFormat format) const {
    static const std::vector<json> none;
    const auto it = mcp_clients.find(server_name);
    if (it == mcp_clients.end() || !it->second) {
        converted_.erase(server_name);
        return none;
    }
    const std::shared_ptr<MCPClient>& client = it->second;
    std::optional<ConvertedTools>& cached = converted_[server_name][(format.full_schema ? 2 : 0) + (format.safe_names ? 1 : 0)];
    // The same client with the same tool list (connecting assigns a new list, cleanup empties it,
    // listing again after the server announced a change counts a new generation).
    if (cached && cached->client.lock() == client && cached->tools == client->tools.data() &&
        cached->tool_count == client->tools.size() && cached->tools_generation == client->tools_generation())
        return cached->functions;
    ConvertedTools converted{client, client->tools.data(), client->tools.size(), client->tools_generation(), {}};
    converted.functions.reserve(client->tools.size());
    // A tool that cannot be converted throws here and leaves nothing cached, so it fails every time.
    for (const json& tool : client->tools)
        converted.functions.push_back(function_description(client->name, tool, format));
    cached = std::move(converted);
    return cached->functions;
}

std::vector<json> BaseAgent::query_function_list(const std::vector<std::string>& names, FunctionFormat format) const {
    std::vector<json> functions;
    for (const std::string& name : names) {
        const std::vector<json>& converted = function_list_of(name, format);
        functions.insert(functions.end(), converted.begin(), converted.end());
    }
    return functions;
}

}  // namespace qel
