/*
 * Gathers refusal reports from the watched sockets into warnings at most once a second. note()
 * adds to the untold count; the first refusal after a quiet period is told at once and starts the
 * ticker, and each tick tells what gathered since, or, when nothing did, stops the ticker.
 */
#include "datagramrefusalwatch.h"

#include "clock.h"
#include "socketcontrol.h"

#include <QDateTime>

namespace rill {

DatagramRefusalWatch::DatagramRefusalWatch(QObject *parent)
    : QObject(parent), m_ticker(Clock::current().createTicker(this))
{
    connect(m_ticker, &Ticker::tick, this, [this] {
        if (m_untold > 0) {
            tell();
            return;
        }
        // Stopped, so the next note() starts it again and tells at once.
        m_ticking = false; // a quiet second: the next refusal is told at once
        m_ticker->stop();
    });
}

void DatagramRefusalWatch::watch(SocketControl &socket)
{
    connect(&socket, &SocketControl::DatagramsRefused, this, &DatagramRefusalWatch::note);
}

void DatagramRefusalWatch::note(qint64 count, const QString &words)
{
    m_total += count;
    // The time is taken only for the first refusal after a warning, so it is when the untold ones
    // began.
    if (m_untold == 0)
        m_sinceWallUs = Clock::current().wallMicroseconds();
    m_untold += count;
    m_words = words;
    if (!m_ticking) {
        m_ticking = true;
        m_ticker->start(IntervalMs);
        // One refusal is told at once as "1 datagram"; 500 more within the second are told
        // together by the next tick, dated from the first of them.
        tell();
    }
}

void DatagramRefusalWatch::tell()
{
    // The untold count goes back to 0 as it is told.
    const qint64 count = std::exchange(m_untold, 0);
    Q_EMIT refused(count, warningText(count, m_sinceWallUs, m_words));
}

QString DatagramRefusalWatch::warningText(qint64 refused, qint64 sinceWallUs, const QString &words)
{
    const QString time = QDateTime::fromMSecsSinceEpoch(sinceWallUs / 1000).toString(QStringLiteral("HH:mm:ss"));
    return QStringLiteral("Warning! ") + QString::number(refused)
           + (refused == 1 ? QStringLiteral(" datagram") : QStringLiteral(" datagrams"))
           + QStringLiteral(" refused since ") + time + QStringLiteral(": ") + words;
}

} // namespace rill
