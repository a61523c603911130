// The Bearer challenge of a WWW-Authenticate header (RFC 6750 section 3, RFC 9728 section 5.1):
// what a protected resource says when it refuses a request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::oauth {

struct BearerChallenge {
    // Parameter names in lower case; values unquoted.
    std::map<std::string, std::string> params;

    std::optional<std::string> param(const std::string& name) const {
        auto found = params.find(name);
        if (found == params.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> resource_metadata() const { return param("resource_metadata"); }
    std::optional<std::string> scope() const { return param("scope"); }
    std::optional<std::string> error() const { return param("error"); }
};

// The first Bearer challenge among those of one or more WWW-Authenticate values (joined with ", "
// when the header came several times); std::nullopt when there is none or the text is malformed.
std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header);

}  // namespace qel::oauth
