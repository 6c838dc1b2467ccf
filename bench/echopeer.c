/* echopeer: a plain echo for the benches, the simplest peer a measuring client can have:
 *   echopeer tcp PORT accepts connections, a process of its own for each, and writes back every
 *                   byte it reads (blocking read and write, TCP_NODELAY);
 *   echopeer udp PORT sends every datagram back to its sender (blocking recvfrom and sendto).
 * It listens on 127.0.0.1 and prints "ready" once it does; it runs until it is killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int bound(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        perror("echopeer: bind");
        exit(1);
    }
    return fd;
}

static void echoStream(int fd)
{
    static char buffer[65536];
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(fd, buffer + at, (size_t)(n - at));
            if (w <= 0)
                return;
            at += w;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "udp") != 0)) {
        fprintf(stderr, "usage: echopeer tcp|udp PORT\n");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    const int port = atoi(argv[2]);
    if (strcmp(argv[1], "udp") == 0) {
        int fd = bound(SOCK_DGRAM, port);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        printf("ready\n");
        fflush(stdout);
        static char buffer[65536];
        for (;;) {
            struct sockaddr_storage from;
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &length);
            if (n >= 0)
                sendto(fd, buffer, (size_t)n, 0, (struct sockaddr *)&from, length);
        }
    }
    int listener = bound(SOCK_STREAM, port);
    listen(listener, 1024);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        if (fork() == 0) {
            close(listener);
            echoStream(fd);
            _exit(0);
        }
        close(fd);
    }
}
