// Request bodies as JSON objects, checked field by field as a route reads them.
//
// A route asks for each field it needs with the type it needs; every mismatch is collected, and
// the route answers rejection() (422, {"detail": [{"loc", "msg", "type"}, ...]}) when any was found.
// Untrusted text is parsed without letting exceptions escape, and a document nested deeper than
// the untrusted-JSON bound is refused before parsing, since every later recursive walk (dump, log)
// would otherwise risk the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/http/message.hpp"
#include "platform/json.hpp"
#include "platform/json_limits.hpp"

namespace qel::http {

struct JsonParseError {
    std::string message;
    std::size_t position = 0;  // byte offset of the fault, 0 when not known
};

// Parses with member order kept, in time linear in the text's size; never throws.
std::variant<json, JsonParseError> parse_json(std::string_view text, std::size_t max_depth = max_untrusted_json_depth);

// Whether a body with this Content-Type (empty: none given) is read as JSON: no type,
// application/json, or application/<anything>+json, parameters and case ignored.
bool is_json_content_type(std::string_view content_type);

class JsonBody {
   public:
    explicit JsonBody(const Request& request);
    // The same, parsed off the loop thread when the body is large (the request must stay alive
    // and unchanged until this completes).
    static awaitable<JsonBody> read(const Request& request);
    // For bodies that did not come from a request (tests).
    JsonBody(std::string_view content_type, std::string_view body);

    // Each returns nullopt, and records why, when the field is absent or of another type.
    std::optional<std::string> text(std::string_view field);
    std::optional<json> object(std::string_view field);
    std::optional<std::variant<std::string, std::vector<std::string>>> text_or_texts(std::string_view field);

    // Optional fields: absent or null reads as false; any other value of another kind is a problem.
    // flag: a boolean. choice: true when the field holds exactly `only` (the one text accepted).
    bool flag(std::string_view field);
    // Optional fields of one type: absent or null reads as nullopt.
    std::optional<std::string> optional_text(std::string_view field);
    std::optional<json> optional_object(std::string_view field);
    // Records a problem that the route itself found with `field`.
    void refuse(std::string_view field, std::string message, std::string type);
    bool choice(std::string_view field, std::string_view only);

    bool valid() const { return problems_.empty(); }
    // The collected problems, in the order found.
    const json& problems() const { return problems_; }
    // 422 with the problems.
    Response rejection() const;

   private:
    const json* field(std::string_view name);
    const json* optional_field(std::string_view name) const;
    // The value found for `name` as a string or an object; a value of another type is a problem.
    std::optional<std::string> string_of(std::string_view name, const json* value);
    std::optional<json> object_of(std::string_view name, const json* value);
    void problem(json location, std::string message, std::string type);

    json document_;
    bool usable_ = false;
    json problems_ = json::array();
};

}  // namespace qel::http
