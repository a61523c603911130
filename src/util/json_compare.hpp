// Equality of server entries as JSON values.
#pragma once

#include "platform/json.hpp"

namespace qel {

// Equal as JSON values: member order inside objects does not matter, array order does, and
// numbers compare by value (1 equals 1.0).
bool json_values_equal(const json& a, const json& b);

}  // namespace qel
