#include "handle/input_hold.hpp"

#include <cstdlib>

namespace qel {

std::chrono::seconds input_hold_limit() {
    static const std::chrono::seconds limit = [] {
        const char* text = std::getenv("QEL_INPUT_HOLD_SECONDS");
        char* end = nullptr;
        const long seconds = text ? std::strtol(text, &end, 10) : 0;
        if (text && end != text && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
        return std::chrono::seconds(std::chrono::minutes(10));
    }();
    return limit;
}

json input_required_document(const std::string& tool_name, json requests, const std::string& token) {
    return json{{"tool", tool_name},
                {"isError", false},
                {"result", nullptr},
                {"input_required", {{"requests", std::move(requests)}, {"request_state", token}}}};
}

}  // namespace qel
