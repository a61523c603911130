// A request that the agent refuses before any work, with the HTTP status that says why: the
// route answers that status with {"detail": detail} instead of 500.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/json.hpp"

namespace qel {

class CallRefusal : public std::runtime_error {
   public:
    // `detail` is a text, or a list of {"loc", "msg", "type"} as for a body that does not validate.
    CallRefusal(int status, json detail)
        : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
          status_(status),
          detail_(std::move(detail)) {}
    int status() const { return status_; }
    const json& detail() const { return detail_; }

   private:
    int status_;
    json detail_;
};

}  // namespace qel
