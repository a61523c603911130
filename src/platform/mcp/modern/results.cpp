#include "platform/mcp/modern/results.hpp"

#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp::modern {

namespace {

const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

ResultKind result_kind(const json& result) {
    const json* type = member(result, "resultType");
    if (!type || *type == "complete") return ResultKind::complete;
    if (*type == "input_required") return ResultKind::input_required;
    return ResultKind::unknown;
}

std::string unusable_result_message(const json& result) {
    const json* type = member(result, "resultType");
    if (type && *type == "input_required")
        return "The server asks for input (resultType \"input_required\"), which this client does not provide";
    return "The server answered with an unknown result type: " + (type ? type->dump() : std::string("none"));
}

std::optional<DiscoverResult> parse_discover_result(const json& result) {
    const json* versions = member(result, "supportedVersions");
    if (!versions || !versions->is_array() || versions->empty()) return std::nullopt;
    DiscoverResult out;
    for (const auto& version : *versions) {
        if (!version.is_string()) return std::nullopt;
        out.supported_versions.push_back(version.get<std::string>());
    }
    if (const json* capabilities = member(result, "capabilities"); capabilities && capabilities->is_object())
        out.capabilities = *capabilities;
    if (const json* meta = member(result, "_meta"))
        if (const json* info = member(*meta, std::string(meta_server_info).c_str())) out.server_info = *info;
    // Servers written before serverInfo moved into _meta still send it beside the versions.
    if (out.server_info.is_null())
        if (const json* info = member(result, "serverInfo")) out.server_info = *info;
    if (const json* instructions = member(result, "instructions"); instructions && instructions->is_string())
        out.instructions = instructions->get<std::string>();
    return out;
}

std::optional<std::uint64_t> ttl_ms(const json& result) {
    const json* ttl = member(result, "ttlMs");
    if (!ttl) return std::nullopt;
    if (ttl->is_number_unsigned()) return ttl->get<std::uint64_t>();
    if (ttl->is_number_integer() && ttl->get<std::int64_t>() >= 0) return ttl->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace qel::mcp::modern
