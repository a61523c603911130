// Failures that carry the failures of several concurrent sub-tasks, and their one-line summary.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel {

// A failure of a group of concurrent sub-tasks; its own message is often only generic text.
class ErrorGroup : public std::runtime_error {
   public:
    ErrorGroup(const std::string& message, std::vector<std::exception_ptr> components)
        : std::runtime_error(message), components_(std::move(components)) {}
    const std::vector<std::exception_ptr>& components() const { return components_; }

   private:
    std::vector<std::exception_ptr> components_;
};

// The message of any exception_ptr ("unknown error" for one that is not a std::exception).
std::string error_message(const std::exception_ptr& error);

// One message for a failure: the informative component messages of a group, joined by "; ".
std::string extract_useful_errors(const std::exception& error);
std::string extract_useful_errors(const std::exception_ptr& error);

}  // namespace qel
