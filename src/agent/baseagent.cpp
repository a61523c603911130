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

const std::vector<json>& BaseAgent::function_list_of(const std::string& server_name) const {
    static const std::vector<json> none;
    const auto it = mcp_clients.find(server_name);
    if (it == mcp_clients.end() || !it->second) {
        converted_.erase(server_name);
        return none;
    }
    const std::shared_ptr<MCPClient>& client = it->second;
    const auto cached = converted_.find(server_name);
    // The same client with the same tool list (connecting assigns a new list, cleanup empties it).
    if (cached != converted_.end() && cached->second.client.lock() == client &&
        cached->second.tools == client->tools.data() && cached->second.tool_count == client->tools.size())
        return cached->second.functions;
    ConvertedTools converted{client, client->tools.data(), client->tools.size(), {}};
    converted.functions.reserve(client->tools.size());
    // A tool that cannot be converted throws here and leaves nothing cached, so it fails every time.
    for (const json& tool : client->tools) converted.functions.push_back(function_description(client->name, tool));
    return converted_.insert_or_assign(server_name, std::move(converted)).first->second.functions;
}

std::vector<json> BaseAgent::query_function_list(const std::vector<std::string>& names) const {
    std::vector<json> functions;
    for (const std::string& name : names) {
        const std::vector<json>& converted = function_list_of(name);
        functions.insert(functions.end(), converted.begin(), converted.end());
    }
    return functions;
}

}  // namespace qel
