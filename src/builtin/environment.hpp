// Where the built-in server finds what it reports on, and how much of a folder it reads at most.
// The program uses the real places and bounds; tests point them at a temporary tree and shrink
// the bounds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qel::builtin {

struct Environment {
    std::string home;  // the user's home directory as the environment names it
    std::string power_supply_dir = "/sys/class/power_supply";
    std::string zoneinfo_dir = "/usr/share/zoneinfo";
    std::string proc_dir = "/proc";
    // The first of these that exists describes the distribution.
    std::vector<std::string> os_release_files = {"/etc/os-release", "/usr/lib/os-release"};
    // list_directory shows at most this many entries, search_files looks at no more than this many
    // in all, however the tree looks; neither reads a folder further than that.
    std::size_t listing_limit = 1000;
    std::size_t search_visit_limit = 200000;

    // HOME, or the password database's entry when HOME is unset or empty.
    static Environment from_process();
};

}  // namespace qel::builtin
