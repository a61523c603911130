#include "util/error_utils.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qel {
namespace {

constexpr std::string_view kGenericGroupTexts[] = {"unhandled errors in a taskgroup"};

bool is_generic(std::string_view text) {
    const std::string message = ascii_lower(text);
    return std::any_of(std::begin(kGenericGroupTexts), std::end(kGenericGroupTexts),
                       [&](std::string_view text) { return message.find(text) != std::string::npos; });
}

}  // namespace

std::string error_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string extract_useful_errors(const std::exception& error) {
    const auto* group = dynamic_cast<const ErrorGroup*>(&error);
    if (!group) return error.what();
    std::string joined;
    bool collected = false;
    for (const auto& component : group->components()) {
        std::string message = error_message(component);
        if (is_generic(message)) continue;
        if (collected) joined += "; ";
        joined += message;
        collected = true;
    }
    if (collected) return joined;
    if (!group->components().empty()) return error_message(group->components().front());
    return group->what();
}

std::string extract_useful_errors(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return extract_useful_errors(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace qel
