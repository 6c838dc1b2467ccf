/*
 * Turns the system's per-socket datagram drop counts into warnings. opened() records a socket's
 * current count and time as its baseline and starts the ticker; on each tick check() compares
 * every open UDP socket's count with its baseline, raises the growth with the baseline's time, and
 * makes the new count and now the baseline. A socket found closed is marked so, and when it is
 * seen open again it starts from a fresh baseline without a warning. The ticker stops once no
 * watched socket is open.
 */
#include "datagramdropwatch.h"

#include "clock.h"
#include "socketcontrol.h"

#include <QDateTime>

namespace rill {
namespace {

bool isOpenDatagramSocket(const SocketControl &socket)
{
    // Only an open UDP socket is read; anything else is treated as closed.
    return socket.Protocol() == SocketControl::ProtocolUdp && socket.State() == SocketControl::StateOpen;
}

} // namespace

DatagramDropWatch::DatagramDropWatch(QObject *parent)
    : QObject(parent), m_ticker(Clock::current().createTicker(this))
{
    connect(m_ticker, &Ticker::tick, this, &DatagramDropWatch::check);
}

void DatagramDropWatch::watch(SocketControl &socket)
{
    // Watching a socket twice adds it once.
    if (!find(socket))
        m_watched.push_back({&socket});
}

DatagramDropWatch::Watched *DatagramDropWatch::find(const SocketControl &socket)
{
    for (Watched &watched : m_watched) {
        if (watched.socket == &socket)
            return &watched;
    }
    return nullptr;
}

void DatagramDropWatch::opened(SocketControl &socket)
{
    watch(socket);
    // Cannot be null: watch() just added the socket if it was missing.
    Watched &watched = *find(socket);
    watched.open = true;
    // A negative reading counts as 0.
    watched.counted = qMax<qint64>(0, socket.kernelDrops());
    watched.sinceWallUs = Clock::current().wallMicroseconds();
    if (!m_ticking) {
        m_ticking = true;
        m_ticker->start(CheckIntervalMs);
    }
}

void DatagramDropWatch::check()
{
    const qint64 nowUs = Clock::current().wallMicroseconds();
    bool anyOpen = false;
    for (Watched &watched : m_watched) {
        // The QPointer is null once the socket is destroyed; such an entry stays in the list but
        // is skipped.
        if (!watched.socket || !isOpenDatagramSocket(*watched.socket)) {
            watched.open = false;
            continue;
        }
        anyOpen = true;
        const qint64 count = watched.socket->kernelDrops();
        if (!watched.open) { // opened without a word: from now on
            watched.open = true;
            watched.counted = qMax<qint64>(0, count);
            watched.sinceWallUs = nowUs;
            continue;
        }
        // A count of 7 after a baseline of 50 means the socket was opened again, so all 7 are new
        // drops.
        if (count < watched.counted) // opened again meanwhile: its count started at 0
            watched.counted = 0;
        if (count <= watched.counted)
            continue;
        // Baseline 100 and count 130 give a warning of 30 datagrams since the baseline's time; 130
        // and now become the new baseline.
        const qint64 datagrams = count - watched.counted;
        const qint64 since = watched.sinceWallUs;
        watched.counted = count;
        watched.sinceWallUs = nowUs;
        Q_EMIT dropped(datagrams, since, warningText(datagrams, since));
    }
    if (!anyOpen && m_ticking) { // nothing to watch until a socket is opened again
        m_ticking = false;
        m_ticker->stop();
    }
}

QString DatagramDropWatch::warningText(qint64 dropped, qint64 sinceWallUs)
{
    // Microseconds become milliseconds for QDateTime; the time is shown as local hours, minutes
    // and seconds.
    const QString time = QDateTime::fromMSecsSinceEpoch(sinceWallUs / 1000).toString(QStringLiteral("HH:mm:ss"));
    return QStringLiteral("Warning! %1 %2 dropped by the system since %3")
        .arg(dropped)
        .arg(dropped == 1 ? QStringLiteral("datagram") : QStringLiteral("datagrams"), time);
}

} // namespace rill
