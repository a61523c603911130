#include "handle/third_party_gate.hpp"

#include "platform/async/poll_until.hpp"
#include "platform/log/logging.hpp"
#include "util/db_utils.hpp"

namespace qel {

bool ThirdPartyGate::try_read() {
    const ThirdPartyMcpRead read = read_third_party_mcp_setting(db_path_);
    if (read.busy) return false;
    last_known_ = read.enabled;
    return true;
}

bool ThirdPartyGate::read_now() {
    const ThirdPartyMcpRead read = read_third_party_mcp_setting(db_path_);
    if (read.busy) return answer_busy(*read.busy);
    last_known_ = read.enabled;
    return read.enabled;
}

awaitable<bool> ThirdPartyGate::read_waiting() {
    ThirdPartyMcpRead read;
    co_await poll_until(
        [&] {
            read = read_third_party_mcp_setting(db_path_);
            return !read.busy;
        },
        busy_wait, busy_poll);
    if (read.busy) co_return answer_busy(*read.busy);
    last_known_ = read.enabled;
    co_return read.enabled;
}

bool ThirdPartyGate::answer_busy(const std::string& message) const {
    const auto logger = log::get("agent.db");
    if (last_known_) {
        logger->warn("The settings database is busy ({}); keeping the last setting read: third-party servers {}", message,
                     *last_known_ ? "allowed" : "not allowed");
        return *last_known_;
    }
    logger->warn("The settings database is busy ({}); no setting read yet: third-party servers wait until it can be read",
                 message);
    return false;
}

}  // namespace qel
