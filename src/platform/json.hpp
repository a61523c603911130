#pragma once
#include <nlohmann/json.hpp>

namespace qel {
// Member order is part of every format this service reads or writes.
using json = nlohmann::ordered_json;
}  // namespace qel
