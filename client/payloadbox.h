#pragma once

#include <QByteArray>
#include <QObject>

class QPlainTextEdit;

namespace rill {

// The payload and the text box that shows it. The payload is bytes, kept exactly; the box shows
// CR LF as a line break and every other control byte as its visible symbol (U+2400 + byte), and
// an edit by the user turns the box's text back into bytes the same way, so imported bytes of
// any value survive until the user changes them.
class PayloadBox : public QObject
{
    Q_OBJECT
public:
    explicit PayloadBox(QPlainTextEdit *editor);

    const QByteArray &bytes() const { return m_bytes; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    void setBytes(const QByteArray &bytes);
    void prepend(const QByteArray &bytes);

    static QString toEditorText(const QByteArray &bytes);
    static QByteArray fromEditorText(const QString &text);

private:
    void takeUserEdit();

    QPlainTextEdit *m_editor;
    QByteArray m_bytes;
    bool m_updating = false;
};

} // namespace rill
