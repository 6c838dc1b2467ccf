// Many TCP clients in one process, for tests that need more connections than one process may
// hold beside its server:
//   connectionclients PORT COUNT FIRST-ID
// opens COUNT connections to 127.0.0.1:PORT, one after another; each sends its own bytes
// (clientPayload(id), ids from FIRST-ID up) and then holds the connection. Writes "connected N"
// on standard output once all are open and sent (or "failed N: why" and exits 2), then waits
// until standard input ends, closes them all and exits 0.
#include "clientpayload.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: connectionclients PORT COUNT FIRST-ID\n");
        return 1;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const long firstId = std::atol(argv[3]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            std::printf("failed %d: %s\n", i, std::strerror(errno));
            return 2;
        }
        const std::string payload = clientPayload(firstId + i);
        for (size_t sent = 0; sent < payload.size();) {
            const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                std::printf("failed %d: %s\n", i, std::strerror(errno));
                return 2;
            }
            sent += size_t(n);
        }
        connections.push_back(fd);
    }
    std::printf("connected %d\n", count);
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (const int fd : connections)
        ::close(fd);
    return 0;
}
