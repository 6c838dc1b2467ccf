/*
 * Scans this process's open descriptors for the first stream socket whose peer address and port
 * match. It then shuts down that socket's sending side. Descriptors that are not sockets, or not
 * connected to that peer, are skipped.
 */
#include "sendingshutdown.h"

#include "posixsocket.h"

#include <QDir>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

namespace rill {

bool shutdownSendingTo(const QHostAddress &peer, quint16 port, QString *why)
{
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        struct stat status = {};
        if (!ok || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        quint16 peerPort = 0;
        const QHostAddress address = posix::peerAddress(fd, &peerPort);
        // With TolerantConversion, an IPv4-mapped IPv6 peer still matches the same plain IPv4
        // address.
        if (address.isNull() || peerPort != port || !address.isEqual(peer, QHostAddress::TolerantConversion))
            continue;
        if (::shutdown(fd, SHUT_WR) == 0)
            return true;
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    *why = QStringLiteral("the connection is gone");
    return false;
}

} // namespace rill
