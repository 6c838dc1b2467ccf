/*
 * Test doubles for name lookup and echo probes that answer on the installed clock's program time
 * rather than at once. ScriptedResolver looks a key up in its failure and answer tables and hands
 * the result to answerLater, which delivers it after the key's delay or on a later event-loop
 * turn. ScriptedEcho records each probe, asks its script for an answer and groups answers due at
 * the same millisecond, so one ticker emits them in send order. Both read rill::Clock::current(),
 * so the test's clock must be installed before a ScriptedEcho is made or either double is asked.
 */
#include "scriptedtrace.h"

#include "clock.h"
#include "tracemod.h"

#include <netdb.h>

namespace {

// Program time on the monotonic clock, which a step of the wall clock does not move.
qint64 nowMs()
{
    return rill::Clock::current().monotonicMilliseconds();
}

// Runs action once, after ms of program time, unless context is gone by then.
void after(int ms, QObject *context, std::function<void()> action)
{
    rill::Ticker *ticker = rill::Clock::current().createTicker(context);
    QObject::connect(ticker, &rill::Ticker::tick, ticker, [ticker, action = std::move(action)] {
        // Stopping before running keeps the ticker from firing the action a second time;
        // deleteLater defers deletion until this lambda, held by the ticker's connection, has
        // returned.
        ticker->stop();
        ticker->deleteLater();
        action();
    });
    // A delay of 0 or less is raised to 1 ms, so the action waits for a tick rather than running
    // inside the caller.
    ticker->start(qMax(1, ms));
}

} // namespace

rill::Resolution ScriptedResolver::look(const QString &key, const QHash<QString, QString> &table) const
{
    // Failures win over table entries, so a test can make a name that is also in addresses fail; a
    // key in neither table gives EAI_NONAME.
    if (failures.contains(key))
        return failures.value(key);
    if (table.contains(key))
        return {0, table.value(key)};
    return {EAI_NONAME, QStringLiteral("Name or service not known")};
}

void ScriptedResolver::answerLater(const QString &key, QObject *context, Done done,
                                   rill::Resolution result)
{
    // The key is recorded when asked, before any delay, so asked keeps request order even when
    // answers arrive in another order.
    asked << key;
    auto answer = [done = std::move(done), result] { done(result); };
    // With no delay set, the answer is still queued on context, never delivered inside the
    // addressOf or nameOf call.
    if (const int delay = delaysMs.value(key, 0); delay > 0)
        after(delay, context, std::move(answer));
    else
        QMetaObject::invokeMethod(context, std::move(answer), Qt::QueuedConnection);
}

// Any: the IPv4 address, else the IPv6 one; a family: that family's only.
rill::Resolution ScriptedResolver::lookAddress(const QString &name, rill::AddressFamily family) const
{
    const rill::Resolution first = look(name, addresses);
    const bool firstIsV6 = first.text.contains(u':');
    const rill::Resolution v6 = addresses6.contains(name) ? look(name, addresses6) : first;
    switch (family) {
    case rill::AddressFamily::Any:
        // A name not found in addresses falls back to its addresses6 entry.
        return first.found() || !addresses6.contains(name) ? first : v6;
    case rill::AddressFamily::IPv4:
        return first.found() && firstIsV6 ? rill::Resolution{EAI_ADDRFAMILY, "Address family for hostname not supported"}
                                          : first;
    case rill::AddressFamily::IPv6:
        if (v6.found() && v6.text.contains(u':'))
            return v6;
        // A found answer without a colon becomes EAI_ADDRFAMILY; a failure from the tables passes
        // through unchanged.
        return v6.found() ? rill::Resolution{EAI_ADDRFAMILY, "Address family for hostname not supported"} : v6;
    }
    return first;
}

void ScriptedResolver::addressOf(const QString &name, rill::AddressFamily family, QObject *context, Done done)
{
    answerLater(name, context, std::move(done), lookAddress(name, family));
}

void ScriptedResolver::nameOf(const QHostAddress &address, QObject *context, Done done)
{
    // The reverse key is the address text, so names, failures and delaysMs entries for it must use
    // ipAddressText's form.
    const QString text = rill::ipAddressText(address);
    answerLater(text, context, std::move(done), look(text, names));
}

// m_probes binds the caller's list, which must outlive this object because every accepted send
// appends to it.
ScriptedEcho::ScriptedEcho(QList<Probe> &probes, Script script, bool opens, QString refusal)
    : m_probes(probes), m_script(std::move(script)), m_opens(opens),
      m_refusal(std::move(refusal)), m_startMs(nowMs())
{
}

int ScriptedEcho::send(const QHostAddress &target, const QByteArray &payload, int ttl)
{
    // With a refusal text set, send returns -1 before recording the probe or taking a sequence
    // number.
    if (!m_refusal.isEmpty())
        return -1;
    // payloadAllA is also true for an empty payload, since a count of 0 equals a size of 0.
    const Probe probe{target, ttl, payload.size(), payload.count('a') == payload.size(),
                      nowMs() - m_startMs};
    m_probes.append(probe);
    const int sequence = ++m_sequence;
    if (const std::optional<Answer> answer = m_script(probe)) {
        // The round trip is afterMs in microseconds (20 ms gives 20000), and the size adds the
        // echo header to the payload. A negative unreachableCode means a plain reply, so its code
        // is clamped to 0.
        const rill::EchoReply reply{rill::AddressFromText(answer->from), quint32(answer->afterMs) * 1000,
                                    qint32(rill::EchoService::EchoHeaderBytes + payload.size()),
                                    answer->unreachableCode >= 0, qMax(0, answer->unreachableCode)};
        // The due time is at least 1 ms ahead, so an answer with afterMs 0 still arrives on a
        // later tick.
        const qint64 dueMs = nowMs() + qMax(1, answer->afterMs);
        QList<Arrival> &together = m_arrivals[dueMs];
        together.append({sequence, reply, answer->refusal});
        // Only the first arrival for a due time starts a ticker. Two probes due at the same
        // millisecond share one list and are emitted in one batch, in send order.
        if (together.size() == 1) {
            after(int(dueMs - nowMs()), this, [this, dueMs] {
                for (const Arrival &arrival : m_arrivals.take(dueMs)) {
                    // After close() the rest of the batch is dropped, since take() has already
                    // removed it from m_arrivals.
                    if (!m_open)
                        return;
                    if (arrival.refusal.isEmpty())
                        Q_EMIT answered(arrival.sequence, arrival.reply);
                    else
                        Q_EMIT refused(arrival.sequence, arrival.refusal);
                }
            });
        }
    }
    // The sequence number is returned even when the script gives no answer, so the caller waits
    // for a reply that never comes.
    return sequence;
}
