#include "platform/log/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qel::log {

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_size, unsigned max_backups)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups) {
    if (!open_for_append())
        throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
    restrict_backups();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

std::filesystem::path RotatingFileSink::backup_path(unsigned index) const {
    return std::filesystem::path(path_.string() + "." + std::to_string(index));
}

namespace {

// A log file of ours is readable by its owner only; one left readable by an earlier version is
// tightened. Never through a link: someone else's file must not be touched or written.
int open_private(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0600);
    return fd;
}

}  // namespace

void RotatingFileSink::restrict_backups() const {
    for (unsigned index = 1; index <= max_backups_; ++index) {
        const int fd = open_private(backup_path(index), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
}

bool RotatingFileSink::open_for_append() {
    const int fd = open_private(path_, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
        ::close(fd);
        return false;
    }
    struct stat info {};
    size_ = ::fstat(fd, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A file that vanished or could not be reopened after a rotation is retried line by line, so
    // logging resumes by itself once the disk or directory is usable again.
    if (!file_ && !open_for_append()) return;
    if (size_ + line.size() >= max_size_) {
        rotate();
        if (!file_) return;
    }
    size_ += std::fwrite(line.data(), 1, line.size(), file_);
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

void RotatingFileSink::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ignored;
    // Oldest first, so that each rename lands on a name already moved on; the last backup is
    // overwritten by the one before it and so discarded.
    for (unsigned index = max_backups_; index > 1; --index) {
        if (std::filesystem::exists(backup_path(index - 1), ignored))
            std::filesystem::rename(backup_path(index - 1), backup_path(index), ignored);
    }
    if (max_backups_ > 0)
        std::filesystem::rename(path_, backup_path(1), ignored);
    else
        std::filesystem::resize_file(path_, 0, ignored);
    open_for_append();
}

}  // namespace qel::log
