// Where the built-in server finds what it reports on. The program uses the real places; tests
// point them at a temporary tree.
#pragma once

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

    // HOME, or the password database's entry when HOME is unset or empty.
    static Environment from_process();
};

}  // namespace qel::builtin
