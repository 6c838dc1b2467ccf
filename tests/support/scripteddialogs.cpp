/*
 * Each dialog call is logged as a Shown entry through record(), which also runs the whileShown
 * hook. Input and file dialogs then take their reply from the front of the answers queue, so a
 * test queues replies in the order the boxes will open. messageTexts() reads the log back, keeping
 * message boxes only.
 */
#include "scripteddialogs.h"

void ScriptedDialogs::record(const Shown &box)
{
    // The box is appended before whileShown runs, so a hook that inspects shown already finds the
    // box that triggered it.
    shown.append(box);
    if (whileShown)
        whileShown(box);
}

QString ScriptedDialogs::answer()
{
    // An exhausted queue returns a null QString rather than failing, so boxes beyond the queued
    // answers read as cancelled.
    return answers.isEmpty() ? QString() : answers.takeFirst();
}

void ScriptedDialogs::message(Icon icon, const QString &title, const QString &text)
{
    record({Kind::Message, icon, title, text, {}, {}});
}

void ScriptedDialogs::messageWithDetail(Icon icon, const QString &title, const QString &text,
                                        const QString &detail)
{
    record({Kind::Message, icon, title, text, detail, {}});
}

QString ScriptedDialogs::input(const QString &prompt, const QString &title,
                               const QString &defaultAnswer)
{
    record({Kind::Input, Icon::None, title, prompt, defaultAnswer, {}});
    return answer();
}

QString ScriptedDialogs::openFile(const QString &folder, const QString &title,
                                  const QString &filter)
{
    record({Kind::OpenFile, Icon::None, title, {}, folder, filter});
    return answer();
}

QString ScriptedDialogs::saveFile(const QString &folder, const QString &title,
                                  const QString &filter)
{
    record({Kind::SaveFile, Icon::None, title, {}, folder, filter});
    return answer();
}

QStringList ScriptedDialogs::messageTexts() const
{
    QStringList texts;
    for (const Shown &box : shown) {
        if (box.kind == Kind::Message)
            texts << box.text;
    }
    return texts;
}
