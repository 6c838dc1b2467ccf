// The client session's sending: the payload and its import, one-shot sending, the auto-send loop
// with its random token, and Stop Auto.
#include "clientsession.h"

#include "clock.h"
#include "defaultpayload.h"
#include "numbers.h"
#include "periodictimer.h"
#include "randomtoken.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "stampheader.h"
#include "waits.h"

#include <QScopedValueRollback>
#include <cstring>

namespace rill {

void ClientSession::setPayload(QByteArray bytes)
{
    m_payload = std::move(bytes);
    Q_EMIT payloadReplaced();
}

FileRead ClientSession::importFile(const QString &fileName)
{
    if (m_importing)
        return {false, QByteArray(), QStringLiteral("an import is under way")};
    const QScopedValueRollback importing(m_importing, true);
    FileRead read = readRegularFile(fileName, m_ending);
    if (read.ok && m_ending)
        return {false, QByteArray(), QStringLiteral("cancelled")};
    if (read.ok)
        setPayload(std::exchange(read.bytes, QByteArray()));
    return read;
}

bool ClientSession::sendOnce()
{
    if (m_payload.isEmpty())
        setPayload(QByteArray(OneShotDefault));
    if (!isConnected())
        return false;
    // A send that finds the queue full is not logged (the log shows what went), but said.
    const QByteArray data = m_payload;
    if (!m_socket->hasRoomFor(messageSize(data.size()))) {
        Q_EMIT sendQueueFull();
        return false;
    }
    if (!sendMessage(data))
        return false;
    ++m_itemsOut;
    Q_EMIT sentOnce(data, ItemSource::fromPeer(ItemSource::Kind::Sent, {}, 0),
                    Clock::current().wallMicroseconds());
    return true;
}

QString ClientSession::startAuto(const QString &intervalText)
{
    if (m_payload.isEmpty())
        setPayload(QByteArrayLiteral("Please Input Data"));
    QString text = intervalText;
    skipOnError([&] {
        if (leadingNumber(text) > LongestIntervalMs)
            text = QString::number(LongestIntervalMs);
    });
    skipOnError([&] {
        if (leadingNumber(text) == 0)
            text = QString::number(IntervalForNothingMs);
    });
    // Strict conversion: a text that is not a number as a whole, or a negative value, keeps the
    // interval the timer had.
    skipOnError([&] { m_timer1->setInterval(toInt32(numberValue(text))); });
    m_timer1->setEnabled(true);
    return text;
}

void ClientSession::startAutoEvery(int intervalMs)
{
    m_timer1->setInterval(qMax(1, intervalMs));
    m_timer1->setEnabled(true);
}

bool ClientSession::sendPart(const QByteArray &part)
{
    if (!isConnected() || !m_socket->hasRoomFor(part.size()))
        return false;
    return skipOnError([&] { m_socket->SendData(part); });
}

qint64 ClientSession::messageSize(qint64 payloadBytes) const
{
    return payloadBytes + (m_stamped ? StampHeader::Size : 0);
}

bool ClientSession::sendMessage(const QByteArray &payload)
{
    if (!m_stamped || !m_matcher)
        return skipOnError([&] { m_socket->SendData(payload); });
    m_message.resize(StampHeader::Size + payload.size());
    encodeStamp(m_matcher->stamp(quint32(payload.size()), Clock::current().monotonicNanoseconds()), m_message.data());
    std::memcpy(m_message.data() + StampHeader::Size, payload.constData(), size_t(payload.size()));
    return skipOnError([&] { m_socket->SendData(m_message); });
}

void ClientSession::stopSending()
{
    m_timer1->setEnabled(false);
}

void ClientSession::autoSendTick()
{
    if (!isConnected())
        return;
    QByteArray token;
    if (m_randomize)
        token = RandomToken(tokenTable(), Clock::current().now().time()).toLatin1();
    // While earlier sends still fill the send queue, a tick sends nothing and the payload does
    // not grow: nothing queued is dropped and memory stays bounded against a peer that does not
    // read.
    if (!m_socket->hasRoomFor(messageSize(m_payload.size() + token.size()))) {
        ++m_skippedTicks;
        Q_EMIT autoTicked(m_autoSends + m_skippedTicks);
        return;
    }
    if (!token.isEmpty()) {
        m_payload.prepend(token);
        Q_EMIT payloadPrepended(token.size());
    }
    if (!sendMessage(m_payload))
        return;
    ++m_autoSends;
    ++m_itemsOut;
    Q_EMIT autoSent(m_autoSends);
    Q_EMIT autoTicked(m_autoSends + m_skippedTicks);
}

void ClientSession::stopAuto()
{
    m_timer1->setEnabled(false);
    WaitSeconds(StopAutoWaitSeconds);
    skipOnError([this] { m_socket->Close(); });
}

} // namespace rill
