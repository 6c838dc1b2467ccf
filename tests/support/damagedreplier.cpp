// Answers every ICMP echo request that reaches this host twice: at once with an echo reply whose
// ICMP checksum is wrong (as a reply damaged on the way would arrive), then DELAY_MS later with
// the right reply. Run it where the kernel's own replies are off
// (net.ipv4.icmp_echo_ignore_all=1); it writes "ready" on standard output once it listens, and
// runs until it is killed.
//
//   damagedreplier DELAY_MS
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

unsigned short checksum(const unsigned char *data, size_t size)
{
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    if (size % 2)
        sum += data[size - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}

struct Reply
{
    Clock::time_point due;
    sockaddr_in to;
    std::string message; // the ICMP message, its checksum right
};

void sendReply(int fd, const sockaddr_in &to, std::string message, bool damaged)
{
    if (damaged)
        message[2] = static_cast<char>(message[2] ^ 0x5a);
    sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: damagedreplier DELAY_MS\n");
        return 1;
    }
    const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::deque<Reply> pending;
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
            timeout = left.count() < 0 ? 0 : int(left.count());
        }
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, timeout) > 0) {
            unsigned char packet[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &length);
            const size_t header = size > 0 ? (packet[0] & 0x0f) * 4 : 0;
            if (size >= ssize_t(header + sizeof(icmphdr)) && packet[header] == ICMP_ECHO) {
                std::string message(reinterpret_cast<char *>(packet + header), size - header);
                message[0] = ICMP_ECHOREPLY;
                message[2] = message[3] = 0;
                const unsigned short sum = checksum(reinterpret_cast<const unsigned char *>(message.data()), message.size());
                message[2] = static_cast<char>(sum >> 8);
                message[3] = static_cast<char>(sum & 0xff);
                sendReply(fd, from, message, true);
                pending.push_back({Clock::now() + delay, from, message});
            }
        }
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            sendReply(fd, pending.front().to, pending.front().message, false);
            pending.pop_front();
        }
    }
}
