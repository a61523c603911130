// The user's home directory, under which every per-user path is formed.
#pragma once

#include <filesystem>

namespace qel {

// $HOME when set and not empty, otherwise the home directory of the real user in the password database.
std::filesystem::path user_home_dir();

}  // namespace qel
