// Times a service's start from the outside with as little launcher in the way as possible:
// posix_spawn()s the command, then polls it over raw loopback sockets.
//
//   startclock PORT PING_PATH CALL_PATH CALL_BODY EXPECT LOG_FILE -- COMMAND [ARGS...]
//
// Prints one JSON line as soon as both figures are known: {"pid", "ping_ms", "call_ms"}, where ping_ms is the
// time to the first 200 answer to GET PING_PATH and call_ms the time to the first 200 answer to POST CALL_PATH
// with CALL_BODY whose body contains EXPECT. Then waits for the child and exits with its status, so that the
// caller ends both by ending this process group. The child's output goes to LOG_FILE.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void pause_us(long us) {
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, NULL);
}

// One request on a fresh connection. Returns the status code (0 when no answer), the body in buf.
static int exchange(int port, const char *request, char *buf, size_t cap) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    int status = 0;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0) {
        size_t len = strlen(request), sent = 0;
        while (sent < len) {
            ssize_t n = write(fd, request + sent, len - sent);
            if (n <= 0) break;
            sent += n;
        }
        // The request asks for "Connection: close", so the answer ends where the stream ends.
        size_t got = 0;
        ssize_t n;
        while (got + 1 < cap && (n = read(fd, buf + got, cap - 1 - got)) > 0) got += n;
        buf[got] = '\0';
        if (got > 12 && strncmp(buf, "HTTP/1.", 7) == 0) status = atoi(buf + 9);
    }
    close(fd);
    return status;
}

int main(int argc, char **argv) {
    if (argc < 9 || strcmp(argv[7], "--") != 0) {
        fprintf(stderr, "usage: startclock PORT PING_PATH CALL_PATH CALL_BODY EXPECT LOG_FILE -- COMMAND [ARGS...]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    const char *ping_path = argv[2], *call_path = argv[3], *call_body = argv[4], *expect = argv[5], *log_file = argv[6];
    static char ping_req[1024], call_req[65536], buf[1 << 20];
    snprintf(ping_req, sizeof ping_req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", ping_path);
    snprintf(call_req, sizeof call_req,
             "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
             "Connection: close\r\n\r\n%s", call_path, strlen(call_body), call_body);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    double start = now_ms();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[8], &actions, NULL, argv + 8, environ);
    if (rc != 0) {
        fprintf(stderr, "startclock: cannot start %s: %s\n", argv[8], strerror(rc));
        return 2;
    }
    double ping_ms = -1, call_ms = -1, deadline = start + 180000;
    while (ping_ms < 0 && now_ms() < deadline) {
        if (exchange(port, ping_req, buf, sizeof buf) == 200) ping_ms = now_ms() - start;
        else pause_us(200);
        if (waitpid(pid, NULL, WNOHANG) == pid) { fprintf(stderr, "startclock: the service ended\n"); return 3; }
    }
    int ended = 0;
    while (ping_ms >= 0 && call_ms < 0 && now_ms() < deadline) {
        int status = exchange(port, call_req, buf, sizeof buf);
        if (status == 200 && strstr(buf, expect)) call_ms = now_ms() - start;
        else pause_us(5000);
        if (waitpid(pid, NULL, WNOHANG) == pid) { ended = 1; break; }
    }
    if (ended) fprintf(stderr, "startclock: the service ended before a call succeeded\n");
    printf("{\"pid\":%d,\"ping_ms\":%.3f,\"call_ms\":%.3f}\n", (int)pid, ping_ms, call_ms);
    fflush(stdout);
    if (ended) return 3;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}
