// Reading the small text files of /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qel::proc {

// The whole file, or as much of it as could be read; "" when it cannot be opened. Never throws:
// a process that ends while its files are read is an everyday event, not a fault (a stream would
// throw from its read, "No such process").
std::string read_proc_file(const std::string& path);

// What the service reads of a process's /proc/{pid}/stat.
struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    long long start = -1;  // clock ticks after boot
};

// std::nullopt once the process is gone (or its entry cannot be read).
std::optional<ProcessStat> read_process_stat(long pid);

}  // namespace qel::proc
