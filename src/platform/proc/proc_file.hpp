// Reading the small text files of /proc.
#pragma once

#include <string>

namespace qel::proc {

// The whole file, or as much of it as could be read; "" when it cannot be opened. Never throws:
// a process that ends while its files are read is an everyday event, not a fault (a stream would
// throw from its read, "No such process").
std::string read_proc_file(const std::string& path);

}  // namespace qel::proc
