/*
 * Runs loopback traffic sources and sinks, each on a thread its constructor starts: TcpSenders
 * drives several connected TCP sockets from one poll loop, UdpSender sends datagrams either
 * unpaced or paced to a rate, and TcpPeerServer accepts one connection on a port the kernel picks
 * and either floods it or drains it. Every loop waits at most 100 ms at a time, so it notices the
 * shared atomic stop flag within about that long. stop() sets the flag and joins, and the
 * destructors call it. Counters are atomics that the worker updates and any thread may read. The
 * CPU time is stored by the worker just before it ends, so it stays 0 until then.
 */
#include "loopbackpeers.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

// Port 0 here lets bind choose a free port, which TcpPeerServer relies on.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits up to 100 ms for the socket to be ready; false when it is not.
bool ready(int fd, short events)
{
    pollfd entry{fd, events, 0};
    // A timeout (0) and an error (-1) both give false, so callers go round again and recheck their
    // stop flag.
    return poll(&entry, 1, 100) > 0;
}

// The processor time this thread has used, in seconds.
double threadCpuSeconds()
{
    rusage usage{};
    // RUSAGE_THREAD counts only the calling thread, so each worker calls this itself just before
    // it ends. User and system time are added together.
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Only EAGAIN and EINTR are retried; any other send error, such as the peer closing, ends the
// loop. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps send from
// blocking past a stop.
void writeUntilStopped(int fd, const std::atomic<bool> &stop, std::atomic<uint64_t> &bytes)
{
    std::vector<char> chunk(64 * 1024, 'x');
    while (!stop) {
        if (!ready(fd, POLLOUT))
            continue;
        const ssize_t written = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0)
            bytes += uint64_t(written);
        else if (written < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
}

} // namespace

// A socket that fails to connect is closed and left out, so fewer connections than asked may be
// driven. If none connect, the loop never runs and the thread ends at once with done() true.
TcpSenders::TcpSenders(uint16_t port, int connections, uint64_t byteLimit, Payload payload)
{
    // One thread drives every connection, so the senders take one core and leave the other to
    // the program under measurement.
    m_threads.emplace_back([this, port, connections, byteLimit, payload] {
        std::vector<pollfd> sockets;
        for (int i = 0; i < connections; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = loopback(port);
            if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                sockets.push_back({fd, POLLOUT, 0});
            else
                close(fd);
        }
        std::vector<char> chunk(64 * 1024, 'x');
        if (payload == Payload::RandomBytes) {
            // The fixed seed makes the random chunk the same on every run. It is filled once and
            // then resent.
            std::mt19937 random(1);
            for (char &c : chunk)
                c = char(random());
        }
        // A byte limit of 0 means no limit. The limit is checked only between poll rounds, and
        // each round sends at most one 64 KiB chunk per ready socket, so the total can pass the
        // limit by up to one chunk per connection.
        while (!m_stop && !sockets.empty() && (byteLimit == 0 || m_bytes < byteLimit)) {
            if (poll(sockets.data(), sockets.size(), 100) <= 0)
                continue;
            for (pollfd &entry : sockets) {
                if (!(entry.revents & POLLOUT))
                    continue;
                // Short writes count only what the socket took. Failed sends are not counted and
                // the socket stays in the poll set.
                const ssize_t written = send(entry.fd, chunk.data(), chunk.size(),
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                if (written > 0)
                    m_bytes += uint64_t(written);
            }
        }
        for (const pollfd &entry : sockets)
            close(entry.fd);
        // m_cpu is stored before m_done, so a caller that sees done() true also sees the final CPU
        // time.
        m_cpu = threadCpuSeconds();
        m_done = true;
    });
}

void TcpSenders::stop()
{
    m_stop = true;
    for (std::thread &thread : m_threads) {
        // The joinable check makes a second stop(), such as the destructor's after an explicit
        // call, do nothing.
        if (thread.joinable())
            thread.join();
    }
}

UdpSender::UdpSender(uint16_t port, int size, int perSecond)
{
    m_thread = std::thread([this, port, size, perSecond] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in address = loopback(port);
        std::vector<char> datagram(size_t(size), 'u');
        const auto start = std::chrono::steady_clock::now();
        while (!m_stop) {
            // With perSecond 0, datagrams go out as fast as sendto returns.
            if (perSecond > 0) {
                // Paced: as many as are due by now, then a short rest.
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // For example, at 1000 a second, 500 are due after 0.5 s. With 500 already sent,
                // the thread sleeps 200 us and checks again. Only successful sends count, so a
                // failed sendto is retried rather than skipped.
                if (double(m_datagrams) >= elapsed * perSecond) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
            }
            if (sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&address), sizeof address) > 0)
                ++m_datagrams;
        }
        close(fd);
        m_cpu = threadCpuSeconds();
    });
}

void UdpSender::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

TcpPeerServer::TcpPeerServer(Role role)
{
    // Binding port 0 lets the kernel choose, and getsockname reads the chosen port back for
    // port(). The backlog is 1 because only one connection is ever accepted.
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(m_listener, 1);
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, role] {
        // The listener is polled in 100 ms steps, so a stop before any client connects still ends
        // the thread.
        while (!m_stop && !ready(m_listener, POLLIN)) {
        }
        if (m_stop)
            return;
        const int fd = accept(m_listener, nullptr, nullptr);
        if (role == Role::Flood) {
            writeUntilStopped(fd, m_stop, m_bytes);
        } else {
            std::vector<char> buffer(256 * 1024);
            while (!m_stop) {
                if (!ready(fd, POLLIN))
                    continue;
                // A return of 0 means the peer closed in order and ends the sink. Errors just loop
                // and check the stop flag again.
                const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0)
                    m_bytes += uint64_t(got);
                else if (got == 0)
                    break;
            }
        }
        close(fd);
    });
}

void TcpPeerServer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The listener is closed only after the join, because the thread polls and accepts on it.
    // Setting it to -1 makes a repeated stop() harmless.
    if (m_listener >= 0) {
        close(m_listener);
        m_listener = -1;
    }
}

} // namespace bench
