/*
 * Each lookup is recorded, answered from table (a missing or empty entry becomes a failure) and
 * wrapped in a deliver closure that runs now or waits in m_held until release().
 */
#include "scriptedhostresolver.h"

#include <QMetaObject>
#include <QPointer>

void ScriptedHostResolver::lookUp(const QString &name, QObject *context, Done done)
{
    asked << name;
    rill::HostAddresses answer;
    answer.addresses = table.value(name);
    if (answer.addresses.isEmpty())
        answer.failure = QStringLiteral("Host not found");
    // The QPointer lets a context destroyed while its answer is held receive nothing.
    QPointer<QObject> receiver(context);
    auto deliver = [receiver, done = std::move(done), answer] {
        if (receiver)
            QMetaObject::invokeMethod(receiver, [done, answer] { done(answer); }, Qt::QueuedConnection);
    };
    if (holding)
        m_held << deliver;
    else
        deliver();
}

void ScriptedHostResolver::release()
{
    for (const auto &deliver : std::exchange(m_held, {}))
        deliver();
}
