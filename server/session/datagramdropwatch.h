#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

namespace rill {

class SocketControl;
class Ticker;

// Makes the system's datagram drops heard: once a second (on the Clock's ticker) it reads how
// many datagrams the system dropped on each watched socket while the socket is an open UDP
// socket, and for a socket whose count grew raises one warning,
//   "Warning! 1234 datagrams dropped by the system since 12:03:04"
// with the datagrams dropped since that time: the time of the socket's previous warning, or,
// before its first, the time the socket was opened (opened(); a socket found open without it
// counts from the first time it was seen open). So there is at most one warning a second per
// socket, and every drop is in exactly one of them.
//
// A socket opened again counts from 0; a count lower than the last one read is taken as that.
// The ticker runs only while a watched socket is an open UDP socket (from opened() on).
class DatagramDropWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int CheckIntervalMs = 1000;

    explicit DatagramDropWatch(QObject *parent = nullptr);

    void watch(SocketControl &socket);
    // The socket was just opened (bound, or listening on UDP): its drops count from now.
    void opened(SocketControl &socket);
    // Reads the counts now; the ticker does this every CheckIntervalMs.
    void check();

    // "Warning! N datagrams dropped by the system since HH:mm:ss" (one datagram: "1 datagram").
    static QString warningText(qint64 dropped, qint64 sinceWallUs);

Q_SIGNALS:
    void dropped(qint64 datagrams, qint64 sinceWallUs, const QString &warning);

private:
    struct Watched
    {
        QPointer<SocketControl> socket;
        bool open = false;      // seen open at the last check, or opened() since
        qint64 counted = 0;     // the socket's count at its last warning, or when opened
        qint64 sinceWallUs = 0; // the time of its last warning, or when opened
    };
    Watched *find(const SocketControl &socket);

    Ticker *m_ticker;
    bool m_ticking = false;
    std::vector<Watched> m_watched;
};

} // namespace rill
