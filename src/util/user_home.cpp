#include "util/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qel {

std::filesystem::path user_home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace qel
