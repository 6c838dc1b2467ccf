#pragma once

#include "dialogs.h"

class QWidget;

namespace rill {

// Dialogs on real Qt widgets, parented to the given window.
class QtDialogs : public Dialogs
{
public:
    explicit QtDialogs(QWidget *parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget *parent) { m_parent = parent; }

    void message(Icon icon, const QString &title, const QString &text) override;
    void messageWithDetail(Icon icon, const QString &title, const QString &text,
                           const QString &detail) override;
    void beep() override;
    QString input(const QString &prompt, const QString &title,
                  const QString &defaultAnswer) override;
    QString openFile(const QString &folder, const QString &title,
                     const QString &filter) override;
    QString saveFile(const QString &folder, const QString &title, const QString &filter) override;

    // "All files (*.txt)|*.txt" -> "All files (*.txt)"; exposed for tests.
    static QString qtFilter(const QString &pairs);
    // The extension a filter's pattern gives a file name: "*.bin" -> "bin"; empty for "*".
    static QString filterSuffix(const QString &qtFilter);
    // A lone CR becomes a line break; CR LF stays one break.
    static QString withLineBreaks(const QString &text);

private:
    QWidget *m_parent;
};

} // namespace rill
