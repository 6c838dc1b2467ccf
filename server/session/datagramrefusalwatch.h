#pragma once

#include <QObject>
#include <QString>

namespace rill {

class SocketControl;
class Ticker;

// Makes the network's refusals of the server's datagrams heard (ICMP "port unreachable" for a
// UDP peer that is not there, as SocketControl::DatagramsRefused reports them): the first one
// after a quiet second is told at once, and the ones that follow are gathered and told at most
// once a second (on the Clock's ticker) with their count, as
//   "Warning! 123456 datagrams refused since 12:03:04: Connection is refused: 127.0.0.1 port 9"
// (the words and the address are those of the last refusal told). So a sender that floods a
// closed port hears it within a second, and its list gets a line a second, not one a datagram.
// total() counts every refusal since the watch was made.
class DatagramRefusalWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int IntervalMs = 1000;

    explicit DatagramRefusalWatch(QObject *parent = nullptr);

    void watch(SocketControl &socket);
    qint64 total() const { return m_total; }

    // "Warning! N datagrams refused since HH:mm:ss: <words>" (one datagram: "1 datagram").
    static QString warningText(qint64 refused, qint64 sinceWallUs, const QString &words);

Q_SIGNALS:
    void refused(qint64 datagrams, const QString &warning);

private:
    void note(qint64 count, const QString &words);
    void tell();

    Ticker *m_ticker;
    bool m_ticking = false;
    qint64 m_total = 0;
    qint64 m_untold = 0;
    qint64 m_sinceWallUs = 0;
    QString m_words;
};

} // namespace rill
