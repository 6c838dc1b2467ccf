#pragma once

#include <QHostAddress>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP address on loopback that takes no connection and refuses none: a listener that never
// accepts, whose queue one connection fills (backlog 0), so the system drops every later
// connection request without a word, as a host behind a black hole does. Also a plain listener
// that only completes connections (silent = false), to count them.
class SilentListener
{
public:
    explicit SilentListener(const QHostAddress &address, quint16 port = 0, bool silent = true)
    {
        const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = fill(storage, address, port);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
            || ::listen(m_fd, silent ? 0 : 64) != 0)
            return;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&storage), &length);
        m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                            : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
        if (!silent)
            return;
        m_filler = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        length = fill(storage, address, m_port);
        ::connect(m_filler, reinterpret_cast<sockaddr *>(&storage), length);
        QThread::msleep(50); // the filler's handshake completes and fills the queue
    }
    ~SilentListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // Connections completed and waiting (plain listener), taken and closed.
    int acceptAndClose()
    {
        int taken = 0;
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken)
            ::close(fd);
        return taken;
    }

private:
    static socklen_t fill(sockaddr_storage &storage, const QHostAddress &address, quint16 port)
    {
        storage = {};
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            memcpy(&in6->sin6_addr, bytes.c, 16);
            return sizeof *in6;
        }
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof *in;
    }

    int m_fd = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};
