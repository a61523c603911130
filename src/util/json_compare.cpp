#include "util/json_compare.hpp"

namespace qel {

bool json_values_equal(const json& a, const json& b) {
    // ordered_json compares objects member by member in order; the sorted flavour compares as sets.
    return nlohmann::json(a) == nlohmann::json(b);
}

}  // namespace qel
