#include "platform/mcp/modern/request_shape.hpp"

#include "platform/mcp/modern/header_value.hpp"
#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp::modern {

json with_request_meta(json params, std::string_view version, const json& capabilities, const ClientIdentity& client) {
    if (!params.is_object()) params = json::object();
    json& meta = params["_meta"];
    if (!meta.is_object()) meta = json::object();
    meta[std::string(meta_protocol_version)] = version;
    meta[std::string(meta_client_capabilities)] = capabilities;
    meta[std::string(meta_client_info)] = json{{"name", client.name}, {"version", client.version}};
    return params;
}

std::optional<std::string_view> name_member(std::string_view method) {
    if (method == "tools/call" || method == "prompts/get") return "name";
    if (method == "resources/read") return "uri";
    return std::nullopt;
}

std::optional<std::string> name_for_header(std::string_view method, const json& params) {
    const auto member = name_member(method);
    if (!member || !params.is_object()) return std::nullopt;
    const auto found = params.find(*member);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<HttpHeader> request_headers(std::string_view version, std::string_view method,
                                        const std::optional<std::string>& name) {
    std::vector<HttpHeader> headers{{std::string(header_protocol_version), std::string(version)},
                                    {std::string(header_method), std::string(method)}};
    if (name) headers.push_back({std::string(header_name), encode_header_value(*name)});
    return headers;
}

}  // namespace qel::mcp::modern
