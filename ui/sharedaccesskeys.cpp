/*
 * Watches the window's buttons that have an access key. When Qt reports that key as ambiguous, it
 * clicks the one button that both carries the key and is usable; otherwise Qt handles the event as
 * usual.
 */
#include "sharedaccesskeys.h"

#include <QAbstractButton>
#include <QKeySequence>
#include <QShortcutEvent>

namespace rill {

SharedAccessKeys::SharedAccessKeys(QWidget *window) : QObject(window), m_window(window)
{
    // Buttons added after construction are not watched.
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!QKeySequence::mnemonic(button->text()).isEmpty())
            button->installEventFilter(this);
    }
}

bool SharedAccessKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Shortcut || !static_cast<QShortcutEvent *>(event)->isAmbiguous())
        return QObject::eventFilter(watched, event);
    const QKeySequence key = static_cast<QShortcutEvent *>(event)->key();
    QList<QAbstractButton *> usable;
    for (QAbstractButton *button : m_window->findChildren<QAbstractButton *>()) {
        // A button counts as in view when its centre, mapped to window coordinates, lies within
        // the window's rect.
        const QPoint centre = button->mapTo(m_window, button->rect().center());
        if (QKeySequence::mnemonic(button->text()) == key && button->isEnabled()
            && button->isVisible() && m_window->rect().contains(centre))
            usable << button;
    }
    if (usable.size() != 1)
        return QObject::eventFilter(watched, event);
    usable.first()->animateClick(); // as the key of a button of its own would
    return true;
}

} // namespace rill
