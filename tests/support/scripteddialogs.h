#pragma once

#include "dialogs.h"

#include <QList>
#include <QStringList>
#include <functional>

// A Dialogs double for tests: records every box shown and answers input boxes and file dialogs
// from a queue of answers, in turn (an empty queue answers as Cancel does).
class ScriptedDialogs : public rill::Dialogs
{
public:
    enum class Kind { Message, Input, OpenFile, SaveFile };
    struct Shown
    {
        Kind kind;
        Icon icon = Icon::None;
        QString title;
        QString text;   // message text or input prompt
        QString detail; // input default answer, a file dialog's folder or a message's detail
        QString filter;
    };

    QList<Shown> shown;
    int beeps = 0;
    QStringList answers;
    // Runs while a box is open, as a modal box would let other events run.
    std::function<void(const Shown &)> whileShown;

    void message(Icon icon, const QString &title, const QString &text) override;
    void messageWithDetail(Icon icon, const QString &title, const QString &text,
                           const QString &detail) override;
    void beep() override { ++beeps; }
    QString input(const QString &prompt, const QString &title, const QString &defaultAnswer) override;
    QString openFile(const QString &folder, const QString &title, const QString &filter) override;
    QString saveFile(const QString &folder, const QString &title, const QString &filter) override;

    QStringList messageTexts() const;
    void clear()
    {
        shown.clear();
        beeps = 0;
    }

private:
    QString answer();
    void record(const Shown &box);
};
