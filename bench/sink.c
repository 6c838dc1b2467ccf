/* The plain C peers that rillhost is measured beside: a TCP sink on epoll (accept4 until the
 * queue is empty, level-triggered epoll_wait, read until EAGAIN, any number of connections) and a
 * UDP sink that reads with recvmmsg(), each counting what it took and nothing else; and a TCP
 * sink that also writes every byte it read to a file, as a program that keeps what it takes must.
 *
 *   sink tcp|udp        listens on a free loopback port, writes "listening on port N" to
 *                       stderr, and on SIGINT or SIGTERM writes "in BYTES B ITEMS items" there
 *                       and exits 0.
 *   sink tcp FILE       the same, writing what it reads to FILE (made anew, and removed at once:
 *                       its room is the system's again when the sink ends).
 *   sink tcp-look       the TCP sink that also reads every byte it took once (a word at a time,
 *                       all of them ORed together): the least that a program writing what
 *                       arrives as text must do, since it has to look at each byte to escape it.
 *                       A byte looked at after read() has copied it costs memory traffic of its
 *                       own: the copy does not leave it in this processor's cache.
 *   sink tcp-text|tcp-json
 *                       the TCP sink that escapes every byte it took as rillhost's text or JSON
 *                       form does, with the plain table loop of tableescaper.c, and writes what
 *                       it made to standard output: the C peer of rillhost's text and JSON runs.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tableescaper.h"

#define READ_SIZE (256 * 1024)
#define BATCH 32
#define MAX_DATAGRAM 65536
#define EVENTS 512

static volatile sig_atomic_t stopping = 0;
static int keepFd = -1; /* where what is read is written too, or -1 */
static int look = 0;    /* every byte read is looked at once */
static int escape = -1; /* every byte read is escaped in this style (enum TableStyle) */
static char *escaped = NULL;
static volatile unsigned long long seen = 0;
static unsigned long long bytes = 0, items = 0;

static void onSignal(int signal)
{
    (void)signal;
    stopping = 1;
}

static int openSocket(int type, unsigned short *port)
{
    const int fd = socket(AF_INET, type, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof address) != 0)
        return -1;
    if (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)
        return -1;
    if (type == SOCK_DGRAM) {
        const int size = 8 << 20; /* as rillhost asks for */
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    socklen_t length = sizeof address;
    getsockname(fd, (struct sockaddr *)&address, &length);
    *port = ntohs(address.sin_port);
    return fd;
}

static void consume(ssize_t got, const char *buffer)
{
    bytes += (unsigned long long)got;
    ++items;
    if (look) {
        unsigned long long all = 0, word;
        ssize_t at = 0;
        for (; at + 8 <= got; at += 8) {
            memcpy(&word, buffer + at, 8);
            all |= word;
        }
        for (; at < got; ++at)
            all |= (unsigned char)buffer[at];
        seen |= all;
    }
    if (escape >= 0) {
        const size_t size = tableEscape((enum TableStyle)escape, escaped,
                                        (const unsigned char *)buffer, (size_t)got);
        for (size_t written = 0; written < size;) {
            const ssize_t n = write(1, escaped + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                perror("sink: write");
                exit(2);
            }
            written += (size_t)n;
        }
    }
    for (ssize_t written = 0; keepFd >= 0 && written < got;) {
        const ssize_t n = write(keepFd, buffer + written, (size_t)(got - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror("sink: write");
            exit(2);
        }
        written += n;
    }
}

static void tcpSink(int listener)
{
    static char buffer[READ_SIZE];
    struct epoll_event events[EVENTS];
    const int engine = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    fcntl(listener, F_SETFL, O_NONBLOCK);
    epoll_ctl(engine, EPOLL_CTL_ADD, listener, &event);
    while (!stopping) {
        const int ready = epoll_wait(engine, events, EVENTS, 100);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int connection;
                while ((connection = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    struct epoll_event added = {.events = EPOLLIN, .data.fd = connection};
                    epoll_ctl(engine, EPOLL_CTL_ADD, connection, &added);
                }
                continue;
            }
            for (;;) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    consume(got, buffer);
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    epoll_ctl(engine, EPOLL_CTL_DEL, fd, NULL);
                    close(fd);
                }
                if (got < 0 && errno == EINTR)
                    continue;
                break;
            }
        }
    }
}

static void udpSink(int fd)
{
    static char buffers[BATCH][MAX_DATAGRAM];
    struct mmsghdr messages[BATCH];
    struct iovec pieces[BATCH];
    while (!stopping) {
        for (int i = 0; i < BATCH; ++i) {
            pieces[i].iov_base = buffers[i];
            pieces[i].iov_len = MAX_DATAGRAM;
            memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, NULL);
        for (int i = 0; i < got; ++i) {
            bytes += messages[i].msg_len;
            ++items;
        }
    }
}

int main(int argc, char **argv)
{
    look = argc == 2 && strcmp(argv[1], "tcp-look") == 0;
    if (argc == 2 && strcmp(argv[1], "tcp-text") == 0)
        escape = TableText;
    else if (argc == 2 && strcmp(argv[1], "tcp-json") == 0)
        escape = TableJson;
    if (argc < 2 || argc > 3
        || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "udp") != 0 && !look && escape < 0)
        || (argc == 3 && strcmp(argv[1], "tcp") != 0)) {
        fprintf(stderr, "usage: sink tcp|tcp-look|tcp-text|tcp-json|udp\n       sink tcp FILE\n");
        return 1;
    }
    if (escape >= 0 && !(escaped = malloc(READ_SIZE * tableLongest((enum TableStyle)escape) + 8))) {
        perror("sink");
        return 2;
    }
    const int tcp = strcmp(argv[1], "udp") != 0;
    if (argc == 3) {
        keepFd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (keepFd < 0 || unlink(argv[2]) != 0) {
            perror(argv[2]);
            return 2;
        }
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal; /* no SA_RESTART: a blocked read or recvmmsg returns */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    unsigned short port = 0;
    const int fd = openSocket(tcp ? SOCK_STREAM : SOCK_DGRAM, &port);
    if (fd < 0) {
        perror("sink");
        return 2;
    }
    fprintf(stderr, "listening on port %u\n", port);
    fflush(stderr);
    if (tcp)
        tcpSink(fd);
    else
        udpSink(fd);
    fprintf(stderr, "in %llu B %llu items\n", bytes, items);
    return 0;
}
