#pragma once

#include <QObject>

class QWidget;

namespace rill {

// Settles an access key that several buttons of a window share ("&Start" and "&Send" both take
// Alt+S). Qt, like the platform the layouts come from, then only moves the focus between the
// buttons. Here a button disabled, or lying outside the part of the window in view, does not
// count: when one button is left, the key clicks it. When several are left, the focus moves
// between them as before.
class SharedAccessKeys : public QObject
{
    Q_OBJECT
public:
    // Watches the buttons that the window holds now.
    explicit SharedAccessKeys(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
};

} // namespace rill
