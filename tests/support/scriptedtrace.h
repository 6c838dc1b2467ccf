#pragma once

#include "echoservice.h"
#include "nameresolver.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <functional>
#include <optional>

// A name resolver for tests: answers from its tables, after a delay of program time (the
// installed clock) per name; anything else is not found.
class ScriptedResolver : public rill::NameResolver
{
public:
    QHash<QString, QString> addresses; // name -> address (IPv4, or IPv6 for a name without IPv4)
    QHash<QString, QString> addresses6; // name -> IPv6 address, beside its IPv4 one
    QHash<QString, QString> names;     // address text (ipAddressText) -> name
    QHash<QString, rill::Resolution> failures; // name or address -> a failed lookup
    QHash<QString, int> delaysMs;      // name or address -> how long its lookup takes
    QStringList asked;                 // every name or address looked up, in turn

    void addressOf(const QString &name, rill::AddressFamily family, QObject *context, Done done) override;
    void nameOf(const QHostAddress &address, QObject *context, Done done) override;

private:
    rill::Resolution look(const QString &key, const QHash<QString, QString> &table) const;
    rill::Resolution lookAddress(const QString &name, rill::AddressFamily family) const;
    void answerLater(const QString &key, QObject *context, Done done, rill::Resolution result);
};

// An echo service for tests: the script decides whether each probe is answered, from where and
// after how long (program time of the installed clock; the round trip is that time). Answers
// due at the same moment come together, in the order of their requests, as a socket's reader
// finds every message queued since it last looked.
class ScriptedEcho : public rill::EchoService
{
public:
    struct Probe
    {
        QHostAddress target;
        int ttl;
        qsizetype payloadSize;
        bool payloadAllA;
        qint64 sentAtMs; // program time since the echo service was made
    };
    struct Answer
    {
        QString from; // dotted address
        int afterMs;
        QString refusal = QString(); // set: this host itself reports the request undeliverable, with this text
        int unreachableCode = -1;    // 0 or more: a Destination Unreachable answer with this code
    };
    using Script = std::function<std::optional<Answer>(const Probe &probe)>;

    ScriptedEcho(QList<Probe> &probes, Script script, bool opens = true,
                 QString refusal = QString());
    bool open(QAbstractSocket::NetworkLayerProtocol family) override
    {
        openedFamily = family;
        return m_opens;
    }
    OpenFailure openFailure() const override
    {
        return m_openError.isEmpty() ? OpenFailure::NotPermitted : OpenFailure::Failed;
    }
    QString openError() const override { return m_openError; }
    // open() fails with this call and reason ("bind: Address already in use") rather than for
    // want of permission.
    void failOpen(const QString &error)
    {
        m_opens = false;
        m_openError = error;
    }
    void close() override { m_open = false; }
    int send(const QHostAddress &target, const QByteArray &payload, int ttl) override;
    QString sendError() const override { return m_refusal; }

    QAbstractSocket::NetworkLayerProtocol openedFamily = QAbstractSocket::UnknownNetworkLayerProtocol;

private:
    QList<Probe> &m_probes;
    Script m_script;
    bool m_opens;
    QString m_openError;
    bool m_open = true;
    QString m_refusal; // every send is refused with this text when it is set
    qint64 m_startMs;
    int m_sequence = 0;
    struct Arrival
    {
        int sequence;
        rill::EchoReply reply;
        QString refusal;
    };
    QMap<qint64, QList<Arrival>> m_arrivals; // by the program time they are due
};
