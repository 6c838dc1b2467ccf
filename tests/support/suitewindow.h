#pragma once

#include "echoservice.h"
#include "form2.h"
#include "frmmain1.h"
#include "ipdnslookupform.h"
#include "scripteddialogs.h"
#include "scriptedtrace.h"

#include <QTest>
#include <memory>

// One of the suite's three windows ("rillsend", "rillhost" or "trace"), built and shown as its
// program does it. The client's address prompt is answered with 127.0.0.1.
struct SuiteWindow
{
    explicit SuiteWindow(const QString &program)
    {
        dialogs.answers = {QStringLiteral("127.0.0.1")};
        if (program == QLatin1String("rillsend")) {
            auto *client = new rill::Form2(dialogs);
            top.reset(client);
            area = client->centralWidget();
        } else if (program == QLatin1String("rillhost")) {
            top = std::make_unique<rill::frmMain1>(dialogs);
        } else {
            top = std::make_unique<rill::IPDnsLookUpForm>(
                    dialogs, resolver, [] { return std::unique_ptr<rill::EchoService>(); });
        }
        if (!area)
            area = top.get();
        top->show();
        if (!QTest::qWaitForWindowExposed(top.get()))
            qWarning("the %s window was not shown", qPrintable(program));
    }

    // The window's own controls, frames and labels, without the parts Qt builds inside them.
    QList<QWidget *> controls() const
    {
        QList<QWidget *> found;
        for (QWidget *widget : area->findChildren<QWidget *>()) {
            if (!widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_"))
                && !widget->isHidden())
                found << widget;
        }
        return found;
    }

    ScriptedDialogs dialogs;
    ScriptedResolver resolver;
    std::unique_ptr<QWidget> top;
    QWidget *area = nullptr; // the client area that the layout's places are relative to
};
