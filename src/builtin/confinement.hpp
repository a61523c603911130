// Keeps the file tools inside the user's home directory.
//
// A path is resolved completely (every symbolic link followed) before it is judged, so that a link
// inside home that points elsewhere leads nowhere; what is then opened is checked again through
// /proc/self/fd, so that a link swapped in between the check and the open leads nowhere either.
// A few well-known credential stores, browser profiles and the service's own files under home are
// refused as well, and so is a regular file with more than one name: an assistant reading files for
// its user has no business with private keys, saved passwords or the tokens it was configured with.
#pragma once

#include "platform/proc/unique_fd.hpp"

#include <string>
#include <string_view>

namespace qel::builtin {

inline constexpr std::size_t max_path_argument_bytes = 4096;

class HomeConfinement {
   public:
    // Throws mcp::ToolError when `home` is not an existing directory.
    explicit HomeConfinement(const std::string& home);

    // The canonical path of an existing file or directory named by `requested`: "~" or "~/..."
    // (home), a path relative to home, or an absolute path. Throws mcp::ToolError for anything
    // outside home (lexically or through a link), a credential store, a path that does not exist,
    // and malformed paths (NUL bytes, over max_path_argument_bytes).
    std::string resolve(std::string_view requested) const;

    // Opens a path that resolve() gave (flags as for open(2); O_NOFOLLOW and O_CLOEXEC are added)
    // and checks that what was opened is still a permitted file under home.
    UniqueFd open(const std::string& resolved, int flags) const;

    // Whether a canonical path under home lies in one of the refused places.
    bool is_private(std::string_view canonical) const;
    // Why it is refused ("is in a store of keys or passwords"), or nullptr when it is not.
    const char* private_reason(std::string_view canonical) const;
    // Whether `canonical` is home or lies under it.
    bool contains(std::string_view canonical) const;

    const std::string& home() const { return home_; }

   private:
    std::string given_home_;  // as the environment spells it (may pass through a link)
    std::string home_;        // canonical
};

// A path or argument for an error message: quoted, cut when long.
std::string in_quotes(std::string_view text);

}  // namespace qel::builtin
