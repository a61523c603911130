#include "platform/mcp/modern/errors.hpp"

#include <algorithm>

#include "platform/json_limits.hpp"
#include "platform/json_parse.hpp"
#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp::modern {

namespace {

std::optional<std::vector<std::string>> supported_list(const json& error) {
    const auto data = error.find("data");
    if (data == error.end() || !data->is_object()) return std::nullopt;
    const auto supported = data->find("supported");
    if (supported == data->end() || !supported->is_array() || supported->empty()) return std::nullopt;
    std::vector<std::string> versions;
    for (const auto& version : *supported) {
        if (!version.is_string()) return std::nullopt;
        versions.push_back(version.get<std::string>());
    }
    return versions;
}

}  // namespace

ModernError classify_error(const json& error) {
    ModernError out;
    if (!error.is_object()) return out;
    if (const auto message = error.find("message"); message != error.end() && message->is_string())
        out.message = message->get<std::string>();
    const auto code = error.find("code");
    if (code == error.end() || !code->is_number_integer()) return out;
    switch (code->get<std::int64_t>()) {
        case unsupported_protocol_version:
            if (auto versions = supported_list(error)) {
                out.kind = ErrorKind::unsupported_version;
                out.supported = std::move(*versions);
            }
            break;
        case header_mismatch:
            out.kind = ErrorKind::header_mismatch;
            break;
        case missing_required_client_capability:
            out.kind = ErrorKind::missing_client_capability;
            break;
        default:
            break;
    }
    return out;
}

std::optional<json> error_of_body(std::string_view body) {
    if (body.empty() || json_too_deep(body)) return std::nullopt;
    auto document = parse_json_text(body);
    if (!document || !document->is_object()) return std::nullopt;
    const auto error = document->find("error");
    if (error == document->end() || !error->is_object()) return std::nullopt;
    return std::move(*error);
}

std::optional<std::string> mutual_version(const std::vector<std::string>& supported,
                                          const std::vector<std::string>& ours) {
    for (const auto& version : ours)
        if (std::find(supported.begin(), supported.end(), version) != supported.end()) return version;
    return std::nullopt;
}

}  // namespace qel::mcp::modern
