#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A listener on loopback that the system completes connections for, and that never accepts them
// by itself: what is sent to it waits in the system's buffers until they are full. accepted()
// takes the connections that wait, as non-blocking descriptors.
class RawListener
{
public:
    RawListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(m_fd); }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;
    quint16 port() const { return m_port; }
    // The connections waiting now, taken (non-blocking).
    QList<int> accepted()
    {
        QList<int> taken;
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            taken << fd;
        return taken;
    }
    int acceptAndClose()
    {
        const QList<int> taken = accepted();
        for (const int fd : taken)
            ::close(fd);
        return int(taken.size());
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A connection to a loopback port that reads nothing until asked: a blocking connect, then a
// non-blocking descriptor; -1 when it cannot connect.
inline int connectRaw(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int nonBlocking = 1;
    ::ioctl(fd, FIONBIO, &nonBlocking);
    return fd;
}

// Reads a non-blocking descriptor to its end (or for ten seconds), letting events run; ended
// tells whether the end came.
inline QByteArray readToEnd(int fd, bool *ended)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    char chunk[1 << 16];
    *ended = false;
    while (timer.elapsed() < 10000) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, n);
        } else if (n == 0) {
            *ended = true;
            break;
        } else {
            QTest::qWait(1);
        }
    }
    return got;
}
