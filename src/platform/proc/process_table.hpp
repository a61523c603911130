// What the system's process table says about a process id.
//
// An interface, so that the single-instance decision can be tested against made-up processes.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace qel {

class ProcessTable {
   public:
    virtual ~ProcessTable() = default;
    // Whether a process of this id exists; a zombie still exists.
    virtual bool exists(long pid) const = 0;
    // Whether it exists and has not ended (a zombie has ended).
    virtual bool running(long pid) const = 0;
    // The path of its executable. Throws std::system_error when it cannot be read (another
    // user's process, a kernel thread, a process that just ended).
    virtual std::string executable_path(long pid) const = 0;
    // Its real user id; std::nullopt when that cannot be read (the process just ended).
    virtual std::optional<uid_t> real_user(long pid) const = 0;
};

// The live table, read from /proc.
class SystemProcessTable final : public ProcessTable {
   public:
    bool exists(long pid) const override;
    bool running(long pid) const override;
    std::string executable_path(long pid) const override;
    std::optional<uid_t> real_user(long pid) const override;
};

}  // namespace qel
