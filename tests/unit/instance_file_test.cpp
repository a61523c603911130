/*
 * Checks how the server info file is worded, placed and written, and how the service reports the
 * outcome. Most tests call write_server_info_file directly on a path below a temporary directory,
 * first preparing that path with links, open modes or foreign owners. The last one goes through
 * HttpService, which takes the directory and port from its fields and adds the log lines. Handing
 * a file or directory to another user needs root, so those checks skip themselves for other users.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.hpp"
#include "handle/http_handler.hpp"
#include "log_capture.hpp"
#include "run_loop.hpp"

namespace qel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type: a directory with 040700 gives 0700. If lstat fails, the zeroed struct gives
// 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(ServerInfoText, HasExactlyThisShape) {
    // The text is compared byte by byte, including the space after each colon and comma.
    EXPECT_EQ(server_info_text(30000, 42), R"({"ip": "127.0.0.1", "port": 30000, "pid": 42})");
    EXPECT_EQ(server_info_text(0, 1), R"({"ip": "127.0.0.1", "port": 0, "pid": 1})");
}

TEST(DefaultInstanceDir, IsKeyedByTheRealUser) {
    // For user id 1000 the result is /tmp/qel-ai-agent-1000/mcp. The real id is used, not the
    // effective one.
    EXPECT_EQ(default_instance_dir(), std::filesystem::path("/tmp/qel-ai-agent-" + std::to_string(::getuid())) / "mcp");
}

TEST(WriteServerInfoFile, CreatesOwnerOnlyDirectoriesAndReplacesEarlierContent) {
    TempDir root;
    const auto dir = root / "qel-ai-agent-x" / "mcp";
    const mode_t saved = ::umask(0);  // a permissive umask must not widen the directories
    write_server_info_file(dir, "first, longer content than the next");
    ::umask(saved);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // This call finds both directories and the file in place, so it covers the path where nothing
    // has to be created.
    write_server_info_file(dir, server_info_text(31000, 7));
    EXPECT_EQ(read_file(dir / "server.json"), R"({"ip": "127.0.0.1", "port": 31000, "pid": 7})");
}

TEST(WriteServerInfoFile, RefusesPlantedDirectoriesAndLinks) {
    struct Case {
        const char* name;
        // Prepares one obstacle below root; target is the directory that a followed link would
        // lead to. The lambdas capture nothing, which lets them convert to this plain function
        // pointer.
        void (*plant)(const std::filesystem::path& root, const std::filesystem::path& target);
    };
    const Case cases[] = {
        {"parent is a symbolic link",
         [](const std::filesystem::path& root, const std::filesystem::path& target) {
             std::filesystem::create_symlink(target, root / "qel-ai-agent-x");
         }},
        {"mcp is a symbolic link",
         [](const std::filesystem::path& root, const std::filesystem::path& target) {
             // The parent is a real directory here, so the refusal has to come from the check of
             // the second level.
             std::filesystem::create_directory(root / "qel-ai-agent-x");
             std::filesystem::create_symlink(target, root / "qel-ai-agent-x" / "mcp");
         }},
        {"server.json is a symbolic link",
         [](const std::filesystem::path& root, const std::filesystem::path& target) {
             std::filesystem::create_directories(root / "qel-ai-agent-x" / "mcp");
             std::filesystem::create_symlink(target / "victim", root / "qel-ai-agent-x" / "mcp" / "server.json");
         }},
        {"parent is a plain file",
         [](const std::filesystem::path& root, const std::filesystem::path&) {
             write_file(root / "qel-ai-agent-x", "not a directory");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New directories for each case, so that one obstacle does not affect the next.
        TempDir root, elsewhere;
        write_file(elsewhere / "victim", "untouched");
        c.plant(root.path(), elsewhere.path());
        EXPECT_THROW(write_server_info_file(root / "qel-ai-agent-x" / "mcp", "x"), std::exception);
        EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");
        // Had the link at mcp been followed, the file would have appeared here.
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "server.json"));
    }
}

TEST(WriteServerInfoFile, RefusesADirectoryOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    TempDir root;
    const auto parent = root / "qel-ai-agent-x";
    std::filesystem::create_directory(parent);
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    EXPECT_THROW(write_server_info_file(parent / "mcp", "x"), std::runtime_error);
    // The refusal has to come before anything is created inside the foreign directory.
    EXPECT_FALSE(std::filesystem::exists(parent / "mcp"));
}

// Our own directories left open to everyone: tightened before the file is written, and a file
// planted meanwhile (another user's, or a hard link to a file of ours elsewhere) is replaced rather
// than written through.
TEST(WriteServerInfoFile, TightensOurOwnOpenDirectoriesAndReplacesPlantedFiles) {
    TempDir root, elsewhere;
    const auto dir = root / "qel-ai-agent-x" / "mcp";
    std::filesystem::create_directories(dir);
    // Set explicitly, because the mode given by create_directories depends on the umask.
    ASSERT_EQ(::chmod(dir.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    write_file(elsewhere / "victim", "untouched");
    // Both names now refer to the same file, so writing into server.json in place would change
    // victim too. The victim stays untouched only if a new file takes over the name.
    ASSERT_EQ(::link((elsewhere / "victim").c_str(), (dir / "server.json").c_str()), 0);
    write_server_info_file(dir, server_info_text(31000, 7));
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(read_file(dir / "server.json"), server_info_text(31000, 7));
    EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");

    // The checks above have already run for every user; what follows needs chown.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
    // The first write tightened the directory to 0700, so it has to be opened again for the second
    // round.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    std::filesystem::remove(dir / "server.json");
    write_file(dir / "server.json", R"({"ip": "127.0.0.1", "port": 1, "pid": 1})");
    ASSERT_EQ(::chown((dir / "server.json").c_str(), 65534, 65534), 0);
    write_server_info_file(dir, server_info_text(31001, 8));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "server.json").c_str(), &info), 0);
    // Owner and mode belong to the file, so our id here shows that it was replaced, not just
    // filled with new text.
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "server.json"), server_info_text(31001, 8));
}

TEST(CreateServerInfoFile, LogsSuccessAndFailure) {
    TempDir root;
    HttpService service;
    service.instance_dir = root / "ok" / "mcp";
    service.port = 30123;
    {
        test::LogCapture logs;
        asio::io_context context;
        EXPECT_TRUE(test::run_until_done(context, service._create_server_info_file()));
        EXPECT_EQ(read_file(service.server_info_file()),
                  server_info_text(30123, ::getpid()));
        EXPECT_EQ(logs.count("server - INFO - Created server info file at " + service.server_info_file().string()), 1u);
    }
    {
        // The link points back to root, which makes the parent of the new instance_dir a symbolic
        // link, one of the refused cases above.
        std::filesystem::create_symlink(root.path(), root / "linked");
        service.instance_dir = root / "linked" / "mcp";
        test::LogCapture logs;
        asio::io_context context;
        // The failure is logged and also passed on to the caller.
        EXPECT_THROW(test::run_until_done(context, service._create_server_info_file()), std::exception);
        EXPECT_EQ(logs.count("server - ERROR - Failed to create server info file: "), 1u);
    }
}

}  // namespace
}  // namespace qel
