#include "agent/baseagent.hpp"

#include <stdexcept>

#include <fmt/format.h>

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

}  // namespace

json function_description(const std::string& server_name, const json& tool) {
    const std::string tool_name = text_member(tool, "name");
    json properties = json::object();
    json required = json::array();
    const auto schema = tool.find("inputSchema");
    if (schema != tool.end() && !schema->is_null() && !schema->empty()) {
        if (!schema->is_object()) {
            throw std::runtime_error(fmt::format("input schema of tool '{}' is not an object", tool_name));
        }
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
    return json{{"name", server_name + "." + tool_name},
                {"description", trim_unicode_space(text_member(tool, "description"))},
                {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

std::vector<json> BaseAgent::query_function_list(const std::vector<std::string>& names) const {
    std::vector<json> functions;
    for (const std::string& name : names) {
        const auto it = mcp_clients.find(name);
        if (it == mcp_clients.end() || !it->second) continue;
        const MCPClient& client = *it->second;
        for (const json& tool : client.tools) functions.push_back(function_description(client.name, tool));
    }
    return functions;
}

}  // namespace qel
