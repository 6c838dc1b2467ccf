#pragma once

#include "hostresolver.h"

#include <QHash>
#include <QStringList>

// A resolver for tests: it answers from its table (a name and its addresses, in the order the
// test wants them tried), later, from the event loop, as the system's does; a name that is not
// in the table is not found. It records every name it is asked. While holding, answers wait
// until release().
class ScriptedHostResolver : public rill::HostResolver
{
public:
    void lookUp(const QString &name, QObject *context, Done done) override;
    // Delivers the answers held so far.
    void release();

    QHash<QString, QList<QHostAddress>> table;
    QStringList asked;
    bool holding = false;

private:
    QList<std::function<void()>> m_held;
};
