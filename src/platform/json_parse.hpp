// Parsing outside JSON into the member-order-keeping json type in time linear in its size.
//
// nlohmann's ordered_json finds a member by walking the object's members, so its own parser takes
// time quadratic in an object's size: a configuration file declaring 100,000 servers took minutes,
// and a message of a hostile server holding one object with a million members would stall the
// service. This parser builds the same values (a repeated member name keeps its first place and
// takes the last value), indexing the members of large objects by name while it builds them.
// Strict JSON, UTF-8 checked; no depth bound of its own (see json_limits.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qel {

// The document, or nullopt when `text` is not one JSON value; `error` then receives the parser's
// message (the same text nlohmann's json::parse would throw) and `error_byte` the position it
// names (json::parse_error::byte).
std::optional<json> parse_json_text(std::string_view text, std::string* error = nullptr,
                                    std::size_t* error_byte = nullptr);

}  // namespace qel
