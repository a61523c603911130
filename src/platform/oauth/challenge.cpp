#include "platform/oauth/challenge.hpp"

#include "platform/ascii.hpp"

namespace qel::oauth {
namespace {

bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_space(char c) { return c == ' ' || c == '\t'; }

// A cursor over the header with the grammar of RFC 9110 section 11.6.1.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    void skip_space() {
        while (!done() && is_space(text[at])) ++at;
    }
    void skip_commas() {
        for (;;) {
            skip_space();
            if (peek() != ',') return;
            ++at;
        }
    }
    std::string token() {
        std::size_t start = at;
        while (!done() && is_tchar(text[at])) ++at;
        return std::string(text.substr(start, at - start));
    }
    // A quoted string with its backslash escapes undone; std::nullopt when it is not closed.
    std::optional<std::string> quoted() {
        ++at;  // the opening quote
        std::string out;
        while (!done()) {
            char c = text[at++];
            if (c == '"') return out;
            if (c == '\\') {
                if (done()) return std::nullopt;
                c = text[at++];
            }
            out.push_back(c);
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header) {
    Reader in{header};
    std::optional<BearerChallenge> bearer;
    bool in_bearer = false;
    for (;;) {
        in.skip_commas();
        if (in.done()) break;
        std::string name = in.token();
        if (name.empty()) break;  // junk: keep what was read before it
        in.skip_space();
        if (in.peek() == '=') {
            std::size_t equals = in.at++;
            in.skip_space();
            char next = in.peek();
            if (next == '"' || (next != '=' && is_tchar(next))) {
                std::string value;
                if (next == '"') {
                    auto text = in.quoted();
                    if (!text) break;
                    value = std::move(*text);
                } else {
                    value = in.token();
                }
                if (in_bearer) bearer->params.emplace(ascii_lower(name), std::move(value));
                continue;
            }
            // token68 with its padding ("abc=="): a credential of another scheme, nothing of ours.
            in.at = equals;
            while (in.peek() == '=') ++in.at;
            continue;
        }
        // A token not followed by "=" begins a new challenge; only the first Bearer one counts.
        if (bearer) break;
        in_bearer = ascii_lower(name) == "bearer";
        if (in_bearer) bearer.emplace();
    }
    return bearer;
}

}  // namespace qel::oauth
