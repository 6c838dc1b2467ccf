#pragma once

#include "echoservice.h"
#include "nameresolver.h"

#include <QHash>
#include <QList>
#include <functional>

// A name resolver for tests: answers from its tables; anything else is not found.
class ScriptedResolver : public rill::NameResolver
{
public:
    QHash<QString, QString> addresses; // name -> dotted address
    QHash<QString, QString> names;     // dotted address -> name
    QHash<QString, rill::Resolution> failures; // name or address -> a failed lookup

    rill::Resolution addressOf(const QString &name) override;
    rill::Resolution nameOf(const QString &dottedAddress) override;
};

// An echo service for tests: each probe is answered by the script.
class ScriptedEcho : public rill::EchoService
{
public:
    struct Probe
    {
        quint32 target;
        int ttl;
        qsizetype payloadSize;
        bool payloadAllA;
    };
    using Script = std::function<int(const Probe &probe, rill::EchoReply &reply)>;

    explicit ScriptedEcho(QList<Probe> &probes, Script script, bool opens = true)
        : m_probes(probes), m_script(std::move(script)), m_opens(opens)
    {
    }
    bool open() override { return m_opens; }
    void close() override {}
    int sendEcho(quint32 target, const QByteArray &payload, int ttl, int timeoutMs,
                 rill::EchoReply &reply) override;
    void cancel() override {}

private:
    QList<Probe> &m_probes;
    Script m_script;
    bool m_opens;
};
