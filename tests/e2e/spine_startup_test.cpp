// Start-up and stop of the built service: logging, signals, the single-instance rule, the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "service_process.hpp"
#include "wait.hpp"

namespace qel::test {
namespace {

// Starts the built service with prepared environment variables, files and ports, and checks how it
// comes up, how it ends and what it leaves in its log, on standard error and in the instance file.
// The helpers set up the starting conditions, such as the pid of a process that is gone or a port
// that is taken. A test waits for readiness, or for the exit where the start is meant to end
// early, before it reads any output. The instance file is one path shared by all services, while
// each ServiceProcess has its own log.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A pid that certainly belongs to no process: a child that has been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of buffers that the child inherited from the
    // test program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Only the pid varies, because the cases built on this text differ in which process the file
// names.
std::string server_info_text_for(long pid) {
    return R"({"ip": "127.0.0.1", "port": 30000, "pid": )" + std::to_string(pid) + "}";
}

// A TCP socket listening on 127.0.0.1 at a port the system chose.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        // Zero initialisation leaves sin_port at 0, which asks the system for a free port;
        // getsockname below reads back the one it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(SpineStartup, InterruptOrTerminateStopsWithStatusZeroAndLeavesTheInstanceFile) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ServiceProcess service;
        ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
        EXPECT_EQ(service.stop(signal), 0);
        // The second line break stands for an empty line after the message, and the format check
        // in the next test lets empty lines pass.
        EXPECT_NE(service.log_text().find("main - INFO - HTTP service stopped\n\n"), std::string::npos);
        // After a signal the file stays and names a process that has ended, unlike after POST
        // /shutdown, which removes it. A later start has to cope with such a file.
        const auto info = read_instance_file();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, service.pid());
        EXPECT_EQ(info->port, service.port());
    }
}

TEST(SpineStartup, EveryLineReachesBothSinksInTheLineFormat) {
    ServiceProcess service;
    service.set_env("LOG_LEVEL", "debug");
    service.set_env("UV_PATH", "/a");
    service.set_env("NODE_PATH", "/b");
    // The name of this variable has to appear in the log and its value must not; both are checked
    // at the end.
    service.set_env("QEL_E2E_SECRET", "value-that-must-not-be-logged");
    ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
    EXPECT_EQ(service.client().get("/ping").status, 200);
    ASSERT_EQ(service.stop(), 0);

    // Both outputs are read after the stop, so neither can still grow while they are compared.
    const auto file = service.log_text();
    const auto err = service.stderr_text();
    const std::regex line_format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - [a-z.]+ - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - .*)");
    const auto file_lines = lines_of(file);
    ASSERT_FALSE(file_lines.empty());
    for (const auto& line : file_lines)
        if (!line.empty()) {
            EXPECT_TRUE(std::regex_match(line, line_format)) << line;
        }
    // The same lines, in the same order, on standard error.
    EXPECT_EQ(lines_of(err), file_lines);

    // On Linux the main thread has the same ID as its process, so finding this number in the ping
    // line shows that the request was handled on the main thread.
    const std::string pid = std::to_string(service.pid());
    for (const std::string& expected : std::vector<std::string>{
             "main - INFO - Log level set to: DEBUG", "main - INFO - Updated PATH with UV_PATH: /a and NODE_PATH: /b",
          "server - INFO - Created server info file at " + instance_file().string(),
          "running on 127.0.0.1:" + std::to_string(service.port()) + ", PID: " + pid,
          "server - DEBUG - Received ping request Thread ID: " + pid + ")",
          "Registered new agent: default-agent"}) {
        EXPECT_NE(file.find(expected), std::string::npos) << expected;
    }
    const auto environment_line = file.find("main - INFO - Current environment variables: ");
    ASSERT_NE(environment_line, std::string::npos);
    // Cutting out the single line ties the names to the environment listing, while the secret
    // value is searched for in the whole file.
    const auto line = file.substr(environment_line, file.find('\n', environment_line) - environment_line);
    EXPECT_NE(line.find("QEL_E2E_SECRET"), std::string::npos);
    EXPECT_NE(line.find("'HOME'"), std::string::npos);
    EXPECT_EQ(file.find("value-that-must-not-be-logged"), std::string::npos);
    EXPECT_NE(line.find("\tCurrent working directory /"), std::string::npos);
}

TEST(SpineStartup, LogLevelVariable) {
    struct Case {
        std::optional<std::string> value;
        const char* level_line;  // nullptr: the line is below the threshold
        bool debug_lines;
    };
    // The value is logged in upper case even when it is no known level, and verbose then behaves
    // like INFO. Warn is recognised despite its spelling and hides the INFO line that would report
    // it. NOTSET lets debug lines through.
    const Case cases[] = {
        {std::nullopt, "Log level set to: INFO\n", false},
        {"verbose", "Log level set to: VERBOSE\n", false},
        {"", "Log level set to: \n", false},
        {"Warn", nullptr, false},
        {"NOTSET", "Log level set to: NOTSET\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        ServiceProcess service;
        if (c.value) service.set_env("LOG_LEVEL", *c.value);
        ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
        ASSERT_EQ(service.stop(), 0);
        const auto log = service.log_text();
        if (c.level_line) {
            EXPECT_NE(log.find(std::string("main - INFO - ") + c.level_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Log level set to"), std::string::npos);
        }
        // Comparing two booleans covers both directions: debug lines must be there for NOTSET and
        // absent in the other cases.
        EXPECT_EQ(log.find(" - DEBUG - ") != std::string::npos, c.debug_lines);
    }
}

TEST(SpineStartup, AppendsToTheLogFileOfEarlierRuns) {
    ServiceProcess service;
    // Written before the start, so that the service finds a log file that already has content.
    write_file(service.log_file(), "line of an earlier run\n");
    ASSERT_TRUE(service.start_and_wait_ready());
    ASSERT_EQ(service.stop(), 0);
    // With a start position of 0, rfind can match only at the beginning, so this checks that the
    // old line is still the first.
    EXPECT_EQ(service.log_text().rfind("line of an earlier run\n", 0), 0u);
    EXPECT_NE(service.log_text().find("Log level set to: INFO"), std::string::npos);
}

TEST(SpineStartup, ALogDirectoryThatCannotBeCreatedEndsTheStart) {
    ServiceProcess service;
    // A regular file in this place makes it impossible to create directories below it, even for
    // root, whom missing permissions would not stop.
    write_file(service.home() / ".cache", "a file where the directory should be");
    ASSERT_TRUE(service.start());
    const auto status = service.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(service.stderr_text().find(".cache/quivon/qel-ai-agent"), std::string::npos) << service.stderr_text();
}

TEST(SpineStartup, ASecondStartEndsWithStatusZeroWhileTheFirstRuns) {
    ServiceProcess first;
    ASSERT_TRUE(first.start_and_wait_ready());
    ServiceProcess second;
    // Plain start() is used because the second process ends by itself and does not become ready.
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.log_text().find("server - WARNING - Another instance of agent-mcp-server is already running with PID " +
                                     std::to_string(first.pid())),
              std::string::npos);
    // Nothing of the second one was published, and the first one still serves.
    EXPECT_EQ(second.log_text().find("Created server info file"), std::string::npos);
    // Both processes use the same instance file, so the first pid in it shows that the second
    // start did not overwrite it.
    EXPECT_EQ(read_instance_file()->pid, first.pid());
    EXPECT_EQ(first.client().get("/ping").status, 200);
}

TEST(SpineStartup, AStaleInstanceFileIsReplaced) {
    hold_instance_lock();
    struct Case {
        const char* name;
        std::string content;
        const char* logged;
    };
    // A pid of a running process is not enough to hold back a start: the second case names the
    // test program itself, which is alive but is not the service. Broken JSON is logged as an
    // error, yet the start goes on as in the other cases.
    const Case cases[] = {
        {"dead process", server_info_text_for(dead_pid()), nullptr},
        {"live process that is not the service", server_info_text_for(::getpid()), nullptr},
        {"invalid JSON", "{\"ip\": \"127.0.0.1\", \"po", "server - ERROR - Error checking singleton: "},
        {"no pid", R"({"ip": "127.0.0.1", "port": 30000})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten in each round, because the service of the round before has replaced the
        // content with its own.
        write_file(instance_file(), c.content);
        ServiceProcess service;
        ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
        const auto info = read_instance_file();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, service.pid());
        if (c.logged) {
            EXPECT_NE(service.log_text().find(c.logged), std::string::npos);
        }
        EXPECT_EQ(service.stop(), 0);
    }
}

TEST(SpineStartup, PortFromTheVariable) {
    Listener probe;  // a port that is free once the probe is closed
    const int free_port = probe.port;
    ::close(probe.fd);
    // The destructor closes fd again. With -1 that call just fails, whereas the old number might
    // by then belong to another open descriptor.
    probe.fd = -1;

    struct Case {
        std::string value;
        int expected;  // 0: the system's choice; -1: a random port in 30000..40000
        const char* warning;
    };
    // The blanks around the first value must be ignored. 70000 lies above 65535 and letters is no
    // number, so both lead to a warning and a random port instead of a failed start.
    const Case cases[] = {
        {" " + std::to_string(free_port) + " ", free_port, nullptr},
        {"0", 0, nullptr},
        {"70000", -1, "AGENT_SERVER_PORT value 70000 is out of the valid range (0-65535)"},
        {"letters", -1, "AGENT_SERVER_PORT value 'letters' is not a valid number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ServiceProcess service;
        service.set_env("AGENT_SERVER_PORT", c.value);
        ASSERT_TRUE(service.start_and_wait_ready()) << service.stderr_text();
        if (c.expected > 0) {
            EXPECT_EQ(service.port(), c.expected);
        }
        if (c.expected == 0) {
            // Published as the port the system assigned, so that the assistant can reach it.
            EXPECT_GT(service.port(), 0);
            // The log shows the port that was asked for, 0, while service.port() gives the one
            // really in use.
            EXPECT_NE(service.log_text().find("running on 127.0.0.1:0, PID"), std::string::npos);
        }
        if (c.expected < 0) {
            EXPECT_GE(service.port(), 30000);
            EXPECT_LE(service.port(), 40000);
        }
        if (c.warning) {
            EXPECT_NE(service.log_text().find(std::string("server - WARNING - ") + c.warning), std::string::npos);
        }
        EXPECT_EQ(service.client().get("/ping").status, 200);
        EXPECT_EQ(service.stop(), 0);
    }
}

TEST(SpineStartup, APortHeldByAnotherSocketEndsTheStartAfterTheFileIsWritten) {
    // The listener stays open until the test ends, so the service cannot listen on the same port.
    Listener holder;
    ServiceProcess service;
    service.set_env("AGENT_SERVER_PORT", std::to_string(holder.port));
    ASSERT_TRUE(service.start());
    const auto status = service.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(service.stderr_text().find("cannot listen on 127.0.0.1:" + std::to_string(holder.port)),
              std::string::npos)
        << service.stderr_text();
    // The file is written before the service tries to listen, so it outlives the failed start and
    // names an ended process together with a port that belongs to another socket.
    const auto info = read_instance_file();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, service.pid());
    EXPECT_EQ(info->port, holder.port);
}

}  // namespace
}  // namespace qel::test
