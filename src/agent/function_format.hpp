// The forms in which a listing may ask for function descriptions.
#pragma once

namespace qel {

// What a listing may ask for beyond the plain function descriptions.
struct FunctionFormat {
    // "parameters" is the tool's input schema whole, and "title" and "annotations" follow when the
    // tool has them; otherwise only each property's type and description are kept.
    bool full_schema = false;
    // Names that every model API accepts (function_names.hpp) in place of "{server}.{tool}".
    bool safe_names = false;
    bool operator==(const FunctionFormat&) const = default;
};

}  // namespace qel
