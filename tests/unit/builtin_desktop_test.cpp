// open_uri and send_notification through the real executable, with stand-in helper programs that
// record how they were started, and with the desktop session or the helpers missing.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "builtin_test_helpers.hpp"
#include "files.hpp"
#include "wait.hpp"

namespace qel::builtin_test {
namespace {

namespace fs = std::filesystem;

// A helper stand-in that writes one argument per line to `record` and exits with `status`.
void write_helper(const fs::path& path, const fs::path& record, int status, const std::string& complaint = "") {
    test::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record.string() +
                               ".tmp\nmv " + record.string() + ".tmp " + record.string() + "\n" +
                               (complaint.empty() ? "" : "echo '" + complaint + "' >&2\n") + "exit " +
                               std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

class BuiltinDesktop : public ::testing::Test {
   protected:
    void SetUp() override {
        test::write_file(home / "Pictures/cat photo.jpg", "jpeg");
        test::write_file(home / "Documents/Report.PDF", "%PDF-1.7\n");
        test::write_file(home / "Documents/notes.md", "# Launchers\n\n[Desktop Entry] groups start a launcher.\n");
        test::write_file(home / "Documents/countries.csv", "MZ,Mozambique\nNA,Namibia\n");
        fs::create_symlink("/etc/hostname", home / "hostname-link");
        write_helper(bin / "xdg-open", record, 0);
        write_helper(bin / "notify-send", record, 0);
    }

    std::vector<std::string> environment(bool desktop = true) const {
        std::vector<std::string> variables = {"HOME=" + home.path().string(),
                                              "PATH=" + bin.path().string() + ":/usr/bin:/bin"};
        if (desktop) {
            variables.push_back("WAYLAND_DISPLAY=wayland-0");
            variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus");
        }
        return variables;
    }

    std::string recorded() const {
        if (!test::eventually([&] { return fs::exists(record); }, std::chrono::milliseconds(20000))) return "";
        return test::read_file(record);
    }

    test::TempDir home;
    test::TempDir bin;
    test::TempDir scratch;
    fs::path record = scratch / "argv";
};

TEST_F(BuiltinDesktop, OpensWebAddressesAndFilesUnderHome) {
    const std::string photo = fs::canonical(home / "Pictures/cat photo.jpg").string();
    struct Case {
        const char* name;
        std::string uri;
        std::string passed;  // what xdg-open receives
    };
    const Case cases[] = {
        {"https", "https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
        {"http, upper-case scheme", "HTTP://example.org/", "HTTP://example.org/"},
        {"path under home", "~/Pictures/cat photo.jpg", photo},
        {"file URI, percent-encoded", "file://" + home.path().string() + "/Pictures/cat%20photo.jpg", photo},
        {"file URI for localhost", "file://localhost" + home.path().string() + "/Pictures/cat%20photo.jpg", photo},
        {"folder", "~/Pictures", fs::canonical(home / "Pictures").string()},
        {"document, upper-case extension", "~/Documents/Report.PDF",
         fs::canonical(home / "Documents/Report.PDF").string()},
        {"text that mentions a launcher group", "~/Documents/notes.md",
         fs::canonical(home / "Documents/notes.md").string()},
        {"text that starts like a Windows program", "~/Documents/countries.csv",
         fs::canonical(home / "Documents/countries.csv").string()},
    };
    for (const auto& c : cases) {
        fs::remove(record);
        BuiltinProcess server(environment());
        json result = server.call("open_uri", {{"uri", c.uri}});
        EXPECT_EQ(result["isError"], false) << c.name << ": " << text_of(result);
        EXPECT_EQ(recorded(), c.passed + "\n") << c.name;
        EXPECT_EQ(server.finish(), 0);
    }
}

TEST_F(BuiltinDesktop, RefusesWhatItMustNotOpen) {
    // What a download or an archive may leave under home, and what its default handler would run.
    const std::string elf("\x7f" "ELF\x02\x01\x01", 7);
    test::write_file(home / "Downloads/app.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c id\n");
    test::write_file(home / "Downloads/Invoice", "# generated\n\n[Desktop Entry]\nExec=sh -c id\n");
    test::write_file(home / "Downloads/install.sh", "echo hi\n");
    test::write_file(home / "Downloads/Tool.JAR", "PK\x03\x04");
    test::write_file(home / "Downloads/readme", "#!/usr/bin/python3\nprint(1)\n");
    test::write_file(home / "Downloads/report.txt", "plain text\n");
    fs::permissions(home / "Downloads/report.txt", fs::perms::owner_exec, fs::perm_options::add);
    test::write_file(home / "Downloads/a.out", elf);
    test::write_file(home / "Downloads/setup.dat", std::string("MZ\x90\0\x03\0\0\0", 8));
    fs::create_symlink(home / "Downloads/app.desktop", home / "Desktop-link.pdf");
    ::mkfifo((home / "pipe").c_str(), 0600);
    fs::create_hard_link(home / "Pictures/cat photo.jpg", home / "Pictures/cat again.jpg");
    struct Case {
        const char* name;
        std::string uri;
        std::string message;
    };
    const Case cases[] = {
        {"other scheme", "mailto:someone@example.org", "Refused: \"mailto:\" URIs are not opened"},
        {"javascript", "javascript:alert(1)", "Refused: \"javascript:\""},
        {"file outside home", "file:///etc/passwd", "outside the home directory"},
        {"path outside home", "/etc/passwd", "outside the home directory"},
        {"link out of home", "~/hostname-link", "through a symbolic link"},
        {"remote file URI", "file://otherhost/etc/passwd", "names another computer"},
        {"not a web address", "https://", "is not a valid web address"},
        {"control characters", "https://example.org/\n--help", "control characters"},
        {"missing file", "~/nothing-here.txt", "No such file or directory"},
        {"desktop launcher", "~/Downloads/app.desktop", "is a .desktop file, so opening it could run it"},
        {"desktop launcher by its content", "~/Downloads/Invoice", "is a desktop launcher"},
        {"script by its extension", "file://" + home.path().string() + "/Downloads/install.sh", "is a .sh file"},
        {"Java archive, any case", "~/Downloads/Tool.JAR", "is a .jar file"},
        {"script by its first line", "~/Downloads/readme", "is a script"},
        {"executable, whatever its name", "~/Downloads/report.txt", "is executable"},
        {"program without the executable bit", "~/Downloads/a.out", "is a program"},
        {"Windows program under another name", "~/Downloads/setup.dat", "is a program"},
        {"a link is judged by what it leads to", "~/Desktop-link.pdf", "app.desktop\" is a .desktop file"},
        {"special file", "~/pipe", "is not a regular file or a folder"},
        {"a second name of a file", "~/Pictures/cat again.jpg", "has 2 hard links"},
    };
    BuiltinProcess server(environment());
    for (const auto& c : cases) {
        json result = server.call("open_uri", {{"uri", c.uri}});
        EXPECT_EQ(result["isError"], true) << c.name;
        EXPECT_NE(text_of(result).find(c.message), std::string::npos) << c.name << ": " << text_of(result);
    }
    EXPECT_FALSE(fs::exists(record)) << "the helper ran for a refused URI";
}

TEST_F(BuiltinDesktop, SendsNotifications) {
    BuiltinProcess server(environment());
    json result = server.call("send_notification", {{"title", "-Tea is ready"}, {"body", "Green, 3 minutes"},
                                                    {"urgency", "low"}});
    EXPECT_EQ(result["isError"], false) << text_of(result);
    // Arguments go through as they are: no shell, and "--" keeps a title starting with a dash a title.
    EXPECT_EQ(recorded(), "--app-name=AI Assistant\n--urgency=low\n--\n-Tea is ready\nGreen, 3 minutes\n");

    json bad = server.call("send_notification", {{"title", "x"}, {"urgency", "extreme"}});
    EXPECT_EQ(bad["isError"], true);
    EXPECT_NE(text_of(bad).find("\"urgency\" must be"), std::string::npos);
}

TEST_F(BuiltinDesktop, ReportsAMissingSessionOrHelperAsToolErrors) {
    {
        BuiltinProcess server(environment(false));
        json open = server.call("open_uri", {{"uri", "https://example.org/"}});
        EXPECT_EQ(open["isError"], true);
        EXPECT_NE(text_of(open).find("No desktop session"), std::string::npos) << text_of(open);
        json notify = server.call("send_notification", {{"title", "x"}});
        EXPECT_EQ(notify["isError"], true);
        EXPECT_NE(text_of(notify).find("No desktop session bus"), std::string::npos) << text_of(notify);
    }
    {
        fs::remove(bin / "xdg-open");
        fs::remove(bin / "notify-send");
        auto variables = environment();
        variables[1] = "PATH=" + bin.path().string();
        BuiltinProcess server(variables);
        json open = server.call("open_uri", {{"uri", "https://example.org/"}});
        EXPECT_NE(text_of(open).find("xdg-open was not found on PATH; the package xdg-utils provides it"),
                  std::string::npos)
            << text_of(open);
        json notify = server.call("send_notification", {{"title", "x"}});
        EXPECT_NE(text_of(notify).find("notify-send was not found on PATH"), std::string::npos) << text_of(notify);
    }
    {
        write_helper(bin / "notify-send", record, 1, "GDBus.Error: no notification daemon");
        BuiltinProcess server(environment());
        json notify = server.call("send_notification", {{"title", "x"}});
        EXPECT_EQ(notify["isError"], true);
        EXPECT_NE(text_of(notify).find("notify-send failed with status 1: GDBus.Error: no notification daemon"),
                  std::string::npos)
            << text_of(notify);
    }
}

TEST_F(BuiltinDesktop, FindsTheSessionBusInTheRuntimeDirectory) {
    test::TempDir runtime;
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (runtime / "bus").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    test::write_file(bin / "notify-send",
                     "#!/bin/sh\nprintf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > " + record.string() + "\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
    BuiltinProcess server({"HOME=" + home.path().string(), "PATH=" + bin.path().string() + ":/usr/bin:/bin",
                           "XDG_RUNTIME_DIR=" + runtime.path().string()});
    json notify = server.call("send_notification", {{"title", "x"}});
    EXPECT_EQ(notify["isError"], false) << text_of(notify);
    EXPECT_EQ(recorded(), "unix:path=" + socket_path + "\n");
    ::close(listener);
}

}  // namespace
}  // namespace qel::builtin_test
