#include "platform/mcp/modern/input_retry.hpp"

namespace qel::mcp::modern {

json tool_call_params(const std::string& name, const json& arguments, const std::optional<InputRetry>& retry) {
    json params = {{"name", name}, {"arguments", arguments.is_null() ? json::object() : arguments}};
    if (!retry) return params;
    if (!retry->input_responses.empty()) params["inputResponses"] = retry->input_responses;
    if (retry->request_state) params["requestState"] = *retry->request_state;
    return params;
}

}  // namespace qel::mcp::modern
