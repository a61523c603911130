// Whether servers of other makers may run, as the default agent asks it on every scan. The
// assistant may hold its settings database for a while (a long write): a read it keeps busy
// tells nothing, so the last setting read stays in force rather than counting as "not allowed"
// (which would remove every configured server), and waiting for the lock never holds up the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/async/asio.hpp"

namespace qel {

class ThirdPartyGate {
   public:
    // How long a sync waits for a busy database before it keeps the last setting, and how often
    // it asks meanwhile.
    static constexpr std::chrono::milliseconds busy_wait{5000};
    static constexpr std::chrono::milliseconds busy_poll{50};

    explicit ThirdPartyGate(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

    // One read that does not wait for a lock; a busy database answers the last setting read
    // (not allowed when none was read yet), with a warning that says so.
    bool read_now();
    // The same, but asking again while the database stays busy, up to busy_wait, without
    // blocking the loop.
    awaitable<bool> read_waiting();
    // One quiet read that does not wait: whether the database could be read (the setting is then known).
    bool try_read();

    // Whether a read has succeeded since the start.
    bool known() const { return last_known_.has_value(); }

   private:
    bool answer_busy(const std::string& message) const;

    std::filesystem::path db_path_;
    std::optional<bool> last_known_;
};

}  // namespace qel
