// The official MCP SDK's client against the built-in server: every answer passes the SDK's own
// schema checks (a malformed tool list or result fails the peer script), and the tools answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "builtin_test_helpers.hpp"
#include "files.hpp"
#include "service_process.hpp"

namespace qel::builtin_test {
namespace {

// The peer script gets the server binary and a temporary home as arguments and prints one JSON
// report: the server's identity, the tool list and the outcome of every call. The exit status is
// checked before parsing, so a schema failure in the script shows its raw output.
TEST(BuiltinSdkClient, TheOfficialClientConnectsListsAndCalls) {
    test::TempDir home;
    test::write_file(home / "hello.txt", "hello from a file\n");
    const auto script = test::peers_dir() / "builtin-sdk-client.mjs";
    ASSERT_TRUE(std::filesystem::exists(test::peers_dir() / "node_modules")) << "run npm ci in tests/peers";
    // The single quotes keep a path with spaces as one argument, and the timeout turns a hang into
    // a non-zero exit.
    const std::string command = "timeout 120 node '" + script.string() + "' '" + QEL_BUILTIN_SERVER_BINARY + "' '" +
                                home.path().string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);
    // The pointer gives up ownership here, so the stream is closed once and its exit status can be
    // read.
    const int status = ::pclose(pipe.release());
    ASSERT_EQ(status, 0) << output;

    const json report = json::parse(output);
    EXPECT_EQ(report["server"]["name"], "qel-mcp-servers");
    EXPECT_EQ(report["tools"].size(), 9u);
    const json& calls = report["calls"];
    for (const auto& [name, outcome] : calls.items()) {
        // Only open_uri is expected to fail; every other reported call must succeed.
        EXPECT_EQ(outcome["isError"], name == "open_uri") << name << ": " << outcome.dump();
        EXPECT_FALSE(outcome["text"].get<std::string>().empty()) << name;
    }
    EXPECT_EQ(calls["read_text_file"]["text"], "hello from a file\n");
    EXPECT_NE(calls["get_current_time"]["text"].get<std::string>().find("Europe/Paris"), std::string::npos);
    EXPECT_EQ(calls["list_directory"]["structured"], true);
}

}  // namespace
}  // namespace qel::builtin_test
