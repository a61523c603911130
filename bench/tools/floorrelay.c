// The least any HTTP front to a stdio MCP server can do per call, as a yardstick for the service's
// own cost: no framework, no JSON parser, no event loop, blocking reads and writes on one thread.
//
//   floorrelay PORT -- COMMAND [ARGS...]
//
// Starts COMMAND with pipes on its stdin and stdout, makes the MCP handshake, then listens on
// 127.0.0.1:PORT. For every HTTP request on a kept-alive connection (one connection at a time; its
// body is read and ignored) it sends the server a ping and then a fixed echo call, as the service
// does, and answers 200 with the server's answer line as the body. Lines from the server that do not
// answer the request it waits for (notifications) are skipped. Ends when the server ends.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static FILE *server_out;  // the server's stdout, read a line at a time
static int server_in = -1;
static long next_id = 0;
static char *line = NULL;
static size_t line_cap = 0;

static void fail(const char *what) {
    perror(what);
    exit(1);
}

static void write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) fail("write");
        data += n;
        size -= (size_t)n;
    }
}

// Sends one request and returns the server's line that answers it (in `line`).
static const char *ask(const char *method, const char *params) {
    char message[512];
    const long id = next_id++;
    int size = snprintf(message, sizeof message, "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"%s\"%s%s}\n", id,
                        method, params ? ",\"params\":" : "", params ? params : "");
    write_all(server_in, message, (size_t)size);
    char wanted[32];
    snprintf(wanted, sizeof wanted, "\"id\":%ld", id);
    for (;;) {
        if (getline(&line, &line_cap, server_out) < 0) fail("the server ended");
        char *at = strstr(line, wanted);
        if (at && (at[strlen(wanted)] == ',' || at[strlen(wanted)] == '}')) return line;
    }
}

static void start_server(char **argv) {
    int to_server[2], from_server[2];
    if (pipe(to_server) || pipe(from_server)) fail("pipe");
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        close(to_server[1]);
        close(from_server[0]);
        execvp(argv[0], argv);
        fail("exec");
    }
    close(to_server[0]);
    close(from_server[1]);
    server_in = to_server[1];
    server_out = fdopen(from_server[0], "r");
    ask("initialize",
        "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"floor\",\"version\":\"1\"}}");
    const char *initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    write_all(server_in, initialized, strlen(initialized));
}

// Reads one request's head and body from a buffered connection; 0 at its end.
static int read_request(FILE *client) {
    long body = 0;
    for (;;) {
        if (getline(&line, &line_cap, client) < 0) return 0;
        if (strcmp(line, "\r\n") == 0) break;
        if (strncasecmp(line, "Content-Length:", 15) == 0) body = strtol(line + 15, NULL, 10);
    }
    while (body-- > 0)
        if (fgetc(client) == EOF) return 0;
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: floorrelay PORT -- COMMAND [ARGS...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    start_server(argv + 3);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) || listen(listener, 16)) fail("listen");

    const char *call = "{\"name\":\"echo\",\"arguments\":{\"message\":\"hello\"}}";
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        FILE *client = fdopen(dup(fd), "r");
        while (read_request(client)) {
            ask("ping", NULL);
            const char *answer = ask("tools/call", call);
            char head[128];
            const size_t body = strlen(answer);
            int size = snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n", body);
            // One write, as a server that builds its answer in one buffer would.
            char *whole = malloc((size_t)size + body);
            memcpy(whole, head, (size_t)size);
            memcpy(whole + size, answer, body);
            write_all(fd, whole, (size_t)size + body);
            free(whole);
        }
        fclose(client);
        close(fd);
    }
}
