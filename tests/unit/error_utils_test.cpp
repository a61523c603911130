#include "util/error_utils.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

std::exception_ptr plain(const std::string& message) { return std::make_exception_ptr(std::runtime_error(message)); }
std::exception_ptr group(const std::string& message, std::vector<std::exception_ptr> components) {
    return std::make_exception_ptr(ErrorGroup(message, std::move(components)));
}

struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
};

TEST(ExtractUsefulErrors, SummarisesPlainFailuresAndGroups) {
    const std::string generic = "unhandled errors in a TaskGroup (1 sub-exception)";
    const Case cases[] = {
        {"plain failure keeps its message", plain("boom"), "boom"},
        {"components joined", group(generic, {plain("A"), plain("B")}), "A; B"},
        {"generic component dropped, any case", group(generic, {plain("UNHANDLED ERRORS IN A TASKGROUP"), plain("B")}), "B"},
        {"only generic components: the first one", group("outer", {plain("Unhandled errors in a TaskGroup x")}),
         "Unhandled errors in a TaskGroup x"},
        {"no components: own message", group("outer message", {}), "outer message"},
        {"nested group counts by its own message only",
         group("outer", {group("unhandled errors in a taskgroup", {plain("inner")})}), "unhandled errors in a taskgroup"},
        {"empty component message is still collected", group(generic, {plain(""), plain("B")}), "; B"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_useful_errors(c.error), c.expected) << c.name;
}

}  // namespace
}  // namespace qel
