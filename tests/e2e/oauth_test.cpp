// Remote servers behind OAuth, with tests/peers/oauth-server.mjs as both the MCP server (official
// SDK) and its authorization server, and tests/peers/oauth-browser.mjs standing in for the browser.
#include <sys/stat.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace qel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OAuthServer : public ::testing::Test {
   protected:
    void start(std::vector<std::string> peer_args = {}, const std::string& browser_mode = "",
               const std::string& browser = (peers_dir() / "oauth-browser.mjs").string()) {
        peer.emplace("oauth-server.mjs", std::move(peer_args));
        auto line = peer->read_line();
        ASSERT_TRUE(line && line->rfind("port ", 0) == 0) << line.value_or("no port");
        peer_port = std::stoi(line->substr(5));
        url = "http://127.0.0.1:" + std::to_string(peer_port) + "/mcp";
        agent.service.set_env("BROWSER", browser);
        if (files_store) agent.service.set_env("QEL_OAUTH_STORE", "files");
        agent.service.set_env("OAUTH_BROWSER_REPORT", report().string());
        if (!browser_mode.empty()) agent.service.set_env("OAUTH_BROWSER_MODE", browser_mode);
        agent.set_third_party("1");
        agent.write_config("remote", {{"secure", {{"url", url}}}});
        ASSERT_TRUE(agent.start());
    }

    fs::path store_dir() const { return agent.service.home() / ".local/share/quivon/qel-ai-agent/oauth"; }
    fs::path report() const { return agent.service.home() / "browser-report"; }
    std::vector<fs::path> stored() const {
        std::vector<fs::path> files;
        if (fs::exists(store_dir()))
            for (const auto& entry : fs::directory_iterator(store_dir())) files.push_back(entry.path());
        return files;
    }
    HttpResult authorize() const { return agent.post("/authorize_server", {{"server_name", "secure"}}); }
    HttpResult echo(const std::string& text) const { return agent.call("secure.echo", {{"text", text}}); }
    void revoke_access_tokens() const { ASSERT_EQ(HttpClient(peer_port).post_json("/revoke", json::object()).status, 200); }

    // The peer's lines up to the first that starts with `prefix`, that one's rest; the others are
    // kept in `seen`.
    std::optional<std::string> peer_line(const std::string& prefix) {
        while (auto line = peer->read_line(20s)) {
            seen.push_back(*line);
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        }
        return std::nullopt;
    }
    // The peer's lines written so far: it writes them before it answers, so they are in the pipe
    // by the time the service has answered us.
    const std::vector<std::string>& drained() {
        while (auto line = peer->read_line(300ms)) seen.push_back(*line);
        return seen;
    }
    bool peer_said(const std::string& prefix) {
        for (const auto& line : drained())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // "issued <access> <refresh>": the two tokens.
    std::pair<std::string, std::string> issued() {
        auto tokens = peer_line("issued ").value_or(" ");
        auto space = tokens.find(' ');
        return {tokens.substr(0, space), tokens.substr(space + 1)};
    }

    AgentService agent;
    bool files_store = true;
    std::optional<NodePeer> peer;
    int peer_port = 0;
    std::string url;
    std::vector<std::string> seen;
};

std::string echo_answer(const std::string& text) {
    return json{{"tool", "secure.echo"}, {"isError", false}, {"result", text}}.dump();
}

// Without a token every operation says what to do, and nothing opens the browser by itself; after
// the login the token is used, renewed when the server no longer takes it (the renewed refresh
// token replacing the old one, which the server honours only once), kept across a restart, and
// never written to the log; /deauthorize_server forgets it.
TEST_F(OAuthServer, LoginRenewalRestartAndLogout) {
    start();
    const HttpResult refused = echo("x");
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, HasSubstr("needs authorization"));
    EXPECT_THAT(refused.body, HasSubstr("/authorize_server"));
    const HttpResult query = agent.query("secure");
    ASSERT_EQ(query.status, 200);
    EXPECT_EQ(query.json_body()["servers"][0].value("needs_authorization", false), true) << query.body;
    const json started = agent.start_server("secure").json_body();
    EXPECT_EQ(started["success"], false);
    EXPECT_THAT(started.value("error", ""), HasSubstr("needs authorization"));
    EXPECT_FALSE(fs::exists(report())) << "the browser was opened without being asked";

    EXPECT_EQ(compact(authorize()), compact(R"({"success": true, "message": "Server secure authorized"})"));
    EXPECT_EQ(peer_line("authorize "), "echo");  // the challenge's scope
    const auto first = issued();
    EXPECT_EQ(compact(echo("eins")), echo_answer("eins"));

    revoke_access_tokens();
    EXPECT_EQ(compact(echo("zwei")), echo_answer("zwei"));
    EXPECT_EQ(peer_line("token refresh_token "), first.second);
    const auto second = issued();

    ASSERT_EQ(agent.service.stop(), 0);
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(echo("drei")), echo_answer("drei"));
    revoke_access_tokens();
    EXPECT_EQ(compact(echo("vier")), echo_answer("vier"));
    EXPECT_EQ(peer_line("token refresh_token "), second.second);
    const auto third = issued();
    EXPECT_FALSE(peer_said("refused"));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "register"), 1);

    const std::string log = agent.service.log_text() + agent.service.stderr_text();
    for (const auto& secret : {first.first, first.second, second.first, second.second, third.first, third.second})
        EXPECT_THAT(log, Not(HasSubstr(secret)));

    const auto files = stored();
    ASSERT_EQ(files.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(store_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another user cannot read it, though every directory above the store lets that user through.
    for (fs::path dir = store_dir().parent_path(); dir != agent.service.home().parent_path(); dir = dir.parent_path())
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    EXPECT_EQ(std::system((as_nobody + "ls " + store_dir().parent_path().string() + " >/dev/null").c_str()), 0);
    EXPECT_NE(std::system((as_nobody + "cat " + files[0].string() + " >/dev/null 2>&1").c_str()), 0);

    EXPECT_EQ(compact(agent.post("/deauthorize_server", {{"server_name", "secure"}})),
              compact(R"({"success": true, "message": "Server secure deauthorized"})"));
    EXPECT_TRUE(stored().empty());
    ASSERT_EQ(agent.stop_server("secure").status, 200);
    EXPECT_THAT(echo("fünf").body, HasSubstr("needs authorization"));
}

// A token that expires within the minute is renewed before it is used.
TEST_F(OAuthServer, RenewsATokenAboutToExpire) {
    start({"--expires-in", "30"});
    ASSERT_EQ(compact(authorize()), compact(R"({"success": true, "message": "Server secure authorized"})"));
    const auto first = issued();
    EXPECT_EQ(compact(echo("bald")), echo_answer("bald"));
    EXPECT_EQ(peer_line("token refresh_token "), first.second);
}

// A browser that never comes back leaves the round trip waiting; a second request for the same
// server waits for the same round trip, and /shutdown ends both at once (no watchdog needed).
TEST_F(OAuthServer, ShutdownEndsTheRoundTripsInProgress) {
    start({}, "", "/bin/true");
    auto first = std::async(std::launch::async, [&] { return authorize(); });
    auto second = std::async(std::launch::async, [&] { return authorize(); });
    ASSERT_TRUE(eventually([&] { return agent.log_count("Authorizing server: secure") == 2; }));
    ASSERT_TRUE(eventually([&] { return agent.log_count("Opening the browser to authorize server secure") == 1; }));
    EXPECT_EQ(agent.service.client().request("POST", "/shutdown", "").status, 200);
    const std::string cancelled = R"({"success": false, "error": "The authorization of server secure was cancelled"})";
    EXPECT_EQ(compact(first.get()), compact(cancelled.c_str()));
    EXPECT_EQ(compact(second.get()), compact(cancelled.c_str()));
    EXPECT_EQ(agent.service.wait_exit(), 0);
}

// A private session bus with an unlocked Secret Service keyring (gnome-keyring), both ended by
// their process ids.
class KeyringSession {
   public:
    explicit KeyringSession(const fs::path& home) : home_(home) {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        const std::string env = "HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() + "' ";
        const auto bus = run(env + "dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
        if (bus.size() < 2) return;
        address_ = bus[0];
        bus_pid_ = std::stoi(bus[1]);
        const std::string session = env + "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' ";
        const auto keyring = run(session + "sh -c 'printf secret | gnome-keyring-daemon --foreground --unlock "
                                           "--components=secrets >/dev/null 2>&1 & echo $!'");
        if (!keyring.empty()) keyring_pid_ = std::stoi(keyring[0]);
        ready_ = eventually([&] {
            return !run(session + "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                  "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
                                  "grep -q 'boolean true' && echo yes")
                        .empty();
        });
    }
    ~KeyringSession() {
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

   private:
    static std::vector<std::string> run(const std::string& command) {
        std::vector<std::string> lines;
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return lines;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out)) {
            std::string line = buffer;
            while (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        ::pclose(out);
        return lines;
    }
    fs::path home_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    bool ready_ = false;
};

// With a keyring on the session bus, the tokens go there, not into files, and outlive a restart.
TEST_F(OAuthServer, KeyringWhenTheSessionOffersOne) {
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring is not installed";
    KeyringSession keyring(agent.service.home());
    ASSERT_TRUE(keyring.ready());
    agent.service.set_env("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    agent.service.set_env("XDG_RUNTIME_DIR", (agent.service.home() / "run").string());
    files_store = false;
    start();
    ASSERT_EQ(compact(authorize()), compact(R"({"success": true, "message": "Server secure authorized"})"));
    EXPECT_EQ(compact(echo("eins")), echo_answer("eins"));
    EXPECT_FALSE(fs::exists(store_dir()));
    ASSERT_EQ(agent.service.stop(), 0);
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(compact(echo("zwei")), echo_answer("zwei"));
    EXPECT_FALSE(fs::exists(store_dir()));
}

struct RefusedCase {
    const char* mode;
    const char* first_visit;  // the browser's report of its first request to the listener
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.mode; }

class OAuthRedirect : public OAuthServer, public ::testing::WithParamInterface<RefusedCase> {};

// A redirect with another state, or one from another user's process (which could read the URL of
// the round trip), completes nothing: the round trip only ends when the user refuses, and nothing
// is stored.
TEST_P(OAuthRedirect, OnlyTheRightStateFromTheSameUserCounts) {
    start({}, GetParam().mode);
    const json answer = authorize().json_body();
    EXPECT_EQ(answer["success"], false);
    EXPECT_THAT(answer.value("error", ""), HasSubstr("was refused (access_denied)"));
    // The browser stand-in writes its report after the service has answered it.
    const std::string expected = std::string(GetParam().first_visit) + "\ndenied 200\n";
    EXPECT_TRUE(eventually([&] { return read_file(report()) == expected; })) << read_file(report());
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(peer_said("token "));
    EXPECT_THAT(echo("x").body, HasSubstr("needs authorization"));
}

INSTANTIATE_TEST_SUITE_P(OAuth, OAuthRedirect,
                         ::testing::Values(RefusedCase{"forged-state", "forged 400"},
                                           RefusedCase{"other-user", "other-user failed"}));

}  // namespace
}  // namespace qel::test
