#pragma once

#include "dialogs.h"

// Dialogs for the bench programs: nothing is shown; the input box answers with the loopback
// address, and the file dialog is cancelled.
class BenchDialogs : public rill::Dialogs
{
public:
    void message(Icon, const QString &, const QString &) override {}
    void beep() override {}
    QString input(const QString &, const QString &, const QString &) override
    {
        return QStringLiteral("127.0.0.1");
    }
    QString openFile(const QString &, const QString &, const QString &) override { return {}; }
};
