#include <sys/stat.h>

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include "files.hpp"
#include "platform/log/log_setup.hpp"
#include "platform/log/rotating_file_sink.hpp"

namespace qel::log {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The sink writes each message followed by "\n", nothing else, so a line's length is its text + 1.
std::shared_ptr<RotatingFileSink> make_sink(const std::filesystem::path& path, std::uintmax_t max_size,
                                            unsigned backups = 5) {
    auto sink = std::make_shared<RotatingFileSink>(path, max_size, backups);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    return sink;
}

void write_line(RotatingFileSink& sink, const std::string& text) {
    sink.log(spdlog::details::log_msg("test", spdlog::level::info, text));
    sink.flush();
}

std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

TEST(RotatingFileSink, RotatesWhenSizePlusLineWouldReachTheLimit) {
    struct Case {
        std::size_t existing;  // bytes already in the file when the sink opens it
        std::size_t line;      // length of the next line, newline included
        bool rotates;
    };
    const Case cases[] = {
        {60, 39, false},  // 99 < 100
        {60, 40, true},   // exactly 100
        {60, 41, true},
        {99, 1, true},
        {0, 99, false},
        {0, 100, true},  // even an empty file: the rule counts size + line
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "x.log";
        write_file(path, std::string(c.existing, 'e'));
        auto sink = make_sink(path, 100);
        write_line(*sink, std::string(c.line - 1, 'n'));
        SCOPED_TRACE(::testing::Message() << "existing " << c.existing << ", line " << c.line);
        EXPECT_EQ(std::filesystem::exists(dir / "x.log.1"), c.rotates);
        EXPECT_EQ(size_of(path), c.rotates ? c.line : c.existing + c.line);
        if (c.rotates) {
            EXPECT_EQ(size_of(dir / "x.log.1"), c.existing);
        }
    }
}

TEST(RotatingFileSink, CountsTheFileAtOpenAgainstTheRealLimit) {
    TempDir dir;
    const auto path = dir / file_name;
    // Appending keeps the earlier run's lines, and they count towards the limit.
    write_file(path, "earlier run\n");
    std::filesystem::resize_file(path, max_file_size - 10);
    auto sink = make_sink(path, max_file_size);
    write_line(*sink, std::string(8, 'a'));  // 9 bytes: the file reaches limit - 1
    EXPECT_EQ(size_of(path), max_file_size - 1);
    EXPECT_FALSE(std::filesystem::exists(sink->backup_path(1)));
    write_line(*sink, "");  // 1 byte: would reach the limit exactly
    EXPECT_EQ(size_of(path), 1u);
    EXPECT_EQ(size_of(dir / "qel-aiagent-mcp.log.1"), max_file_size - 1);
    EXPECT_EQ(read_file(dir / "qel-aiagent-mcp.log.1").substr(0, 12), "earlier run\n");
}

TEST(RotatingFileSink, KeepsFiveBackupsNewestFirstAndDropsTheOldest) {
    TempDir dir;
    const auto path = dir / file_name;
    auto sink = make_sink(path, 8);  // each 7-byte line fills a file: every later line rotates
    for (int index = 0; index <= 6; ++index) write_line(*sink, "line-" + std::to_string(index));
    // Six rotations: line-0 has left through the end of the chain.
    EXPECT_EQ(read_file(path), "line-6\n");
    for (int backup = 1; backup <= 5; ++backup)
        EXPECT_EQ(read_file(dir / (std::string(file_name) + "." + std::to_string(backup))),
                  "line-" + std::to_string(6 - backup) + "\n")
            << "backup " << backup;
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(file_name) + ".6")));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 6u);
}

TEST(RotatingFileSink, SurvivesARemovedDirectoryAndResumesWhenItReturns) {
    TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    auto sink = make_sink(logs / "x.log", 20);
    write_line(*sink, "first");
    std::filesystem::remove_all(logs);
    // Writing to the unlinked file, then a rotation that cannot rename or reopen anything.
    EXPECT_NO_THROW(write_line(*sink, "second line"));
    EXPECT_NO_THROW(write_line(*sink, "third line, rotating"));
    EXPECT_NO_THROW(write_line(*sink, "lost"));
    std::filesystem::create_directories(logs);
    write_line(*sink, "back");
    EXPECT_EQ(read_file(logs / "x.log"), "back\n");
}

TEST(RotatingFileSink, AFullDiskCostsLinesNotTheProcess) {
    // Writes fail as on a full disk once the file would pass the process's file size limit (the
    // log file is never opened through a link, so /dev/full cannot stand in for it).
    TempDir dir;
    auto sink = make_sink(dir / "x.log", 1u << 20);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    for (int index = 0; index < 100; ++index) EXPECT_NO_THROW(write_line(*sink, std::string(100, 'f')));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_LE(std::filesystem::file_size(dir / "x.log"), 1000u);
}

TEST(RotatingFileSink, RefusesAFileThatCannotBeOpened) {
    TempDir dir;
    EXPECT_THROW(RotatingFileSink(dir / "missing" / "x.log", 100, 5), std::system_error);
}

}  // namespace
}  // namespace qel::log
