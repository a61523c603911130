#include "client/connect_diagnosis.hpp"

#include <fmt/format.h>

namespace qel {

std::string no_answer_reason(const mcp::ClientSession& session, std::string_view method) {
    std::string reason = fmt::format("no answer to {}", method);
    const auto stray = session.stray_output();
    if (stray.first_line_not_json) reason += "; the first line it wrote that was not JSON: " + *stray.first_line_not_json;
    if (stray.last_error_line) reason += "; its last line of standard error: " + *stray.last_error_line;
    return reason;
}

}  // namespace qel
