// Reading one configuration file without trusting what stands at its name.
//
// The scan runs on the only thread. A FIFO named x.json would block the open (and with it the
// start, or every request during a sync) until someone writes to it; a link to /dev/zero or a huge
// file would grow the process without bound. So: open without blocking, accept only a regular
// file (after following links), and read at most a bounded number of bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qel {

inline constexpr std::size_t max_config_file_bytes = 8 * 1024 * 1024;

// The whole content of the regular file at `path`. `opened` (when given) runs once the file is
// open and known to be a regular file, before it is read. Throws std::runtime_error with the
// reason: the system's message when it cannot be opened or read, "Is a directory", "not a regular
// file (a FIFO)", "larger than the limit of 8388608 bytes".
std::string read_config_file(const std::string& path, const std::function<void()>& opened = {},
                             std::size_t limit = max_config_file_bytes);

}  // namespace qel
