// A log file that is begun anew before it would reach its size limit, keeping a few numbered backups.
//
// spdlog's own rotating sink lets a file reach the limit exactly and names its backups x.1.log; ours
// rotates as soon as size + line >= limit and names them x.log.1 ... x.log.N, which is what the
// assistant's support tooling collects. Writing never throws: a full disk or a removed directory
// costs log lines, never the service.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace qel::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Opens `path` for appending and counts the bytes already in it, so that a restart keeps
    // counting towards the limit. Throws std::system_error when the file cannot be opened.
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_size, unsigned max_backups);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // The name of backup `index` (1 = newest): "<path>.<index>".
    std::filesystem::path backup_path(unsigned index) const;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

   private:
    void rotate();
    // Opens (creates 0600) the current file without following a link; tightens one we own.
    bool open_for_append();
    // Backups left readable by others are tightened at start.
    void restrict_backups() const;

    std::filesystem::path path_;
    std::uintmax_t max_size_;
    unsigned max_backups_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace qel::log
