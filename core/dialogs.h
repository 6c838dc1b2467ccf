#pragma once

#include <QString>

namespace rill {

// The modal boxes the programs show: message box, input box, open-file and save-file dialogs.
// Windows and the logic they drive talk to this interface only, so tests can answer the boxes
// without a screen. The windows' implementation on Qt widgets is QtDialogs.
class Dialogs
{
public:
    enum class Icon { None, Critical, Question, Exclamation, Information };

    virtual ~Dialogs() = default;

    // A message box with one OK button. A lone CR in the text shows as a line break.
    virtual void message(Icon icon, const QString &title, const QString &text) = 0;

    // A message box with a detail text under the message (what the user can do about it).
    // Without a box of its own, the detail follows the text after an empty line.
    virtual void messageWithDetail(Icon icon, const QString &title, const QString &text,
                                   const QString &detail)
    {
        message(icon, title, text + QStringLiteral("\n\n") + detail);
    }

    // The short sound that says an action did nothing (the user is told why elsewhere, in a tool
    // tip or a status line, rather than by a box).
    virtual void beep() = 0;

    // An input box with OK and Cancel; Cancel gives the empty text.
    virtual QString input(const QString &prompt, const QString &title,
                          const QString &defaultAnswer) = 0;

    // An open-file dialog. The filter is "description|pattern" pairs joined by '|'.
    // Cancel gives the empty name.
    virtual QString openFile(const QString &folder, const QString &title,
                             const QString &filter) = 0;

    // A save-file dialog, filter as for openFile; a name typed without an extension takes the
    // chosen filter's, and an existing file is replaced only once the user agrees. Cancel gives
    // the empty name, which is also the answer where there is no dialog to show (a program
    // without a window).
    virtual QString saveFile(const QString &folder, const QString &title, const QString &filter)
    {
        Q_UNUSED(folder);
        Q_UNUSED(title);
        Q_UNUSED(filter);
        return {};
    }
};

} // namespace rill
