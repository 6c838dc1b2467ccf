#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Loopback traffic sources and sinks on threads of their own, on plain POSIX sockets, so the
// program under measurement has its event loop to itself. Each runs until stopped or destroyed.
namespace bench {

// What TCP senders send: 'x' over and over, or random bytes (the same 64 KiB over and over).
enum class Payload { Ascii, RandomBytes };

// Connects `connections` TCP sockets to 127.0.0.1:port and writes to them as fast as they take it.
class TcpSenders
{
public:
    // With a byte limit, the senders stop by themselves once they have sent that much.
    TcpSenders(uint16_t port, int connections, uint64_t byteLimit = 0, Payload payload = Payload::Ascii);
    bool done() const { return m_done; }
    ~TcpSenders() { stop(); }
    void stop();
    uint64_t bytesSent() const { return m_bytes; }
    // The processor time the sending thread used, once it has ended (after stop()).
    double cpuSeconds() const { return m_cpu; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<bool> m_done{false};
    std::atomic<double> m_cpu{0};
    std::vector<std::thread> m_threads;
};

// Sends datagrams of `size` bytes to 127.0.0.1:port as fast as the socket takes them, or at
// `perSecond` datagrams a second when that is not 0.
class UdpSender
{
public:
    UdpSender(uint16_t port, int size, int perSecond = 0);
    ~UdpSender() { stop(); }
    void stop();
    uint64_t datagramsSent() const { return m_datagrams; }
    double cpuSeconds() const { return m_cpu; } // of the sending thread, after stop()

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_datagrams{0};
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

// Listens on a loopback port of its own; accepts one connection and then either writes to it
// as fast as it takes it (a server that floods its client) or reads and discards (a sink).
class TcpPeerServer
{
public:
    enum class Role { Flood, Sink };
    explicit TcpPeerServer(Role role);
    ~TcpPeerServer() { stop(); }
    uint16_t port() const { return m_port; }
    void stop();
    uint64_t bytes() const { return m_bytes; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    std::thread m_thread;
};

} // namespace bench
