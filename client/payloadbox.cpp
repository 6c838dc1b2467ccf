/*
 * Converts between the exact payload bytes and the editor's text in both directions. m_updating
 * keeps the editor's textChanged signal from overwriting m_bytes while the code itself is filling
 * the box.
 */
#include "payloadbox.h"

#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTextCursor>

namespace rill {
namespace {

constexpr char16_t ControlPictures = 0x2400;

} // namespace

PayloadBox::PayloadBox(QPlainTextEdit *editor) : QObject(editor), m_editor(editor)
{
    connect(editor, &QPlainTextEdit::textChanged, this, &PayloadBox::takeUserEdit);
    m_bytes = fromEditorText(editor->toPlainText());
}

void PayloadBox::setBytes(const QByteArray &bytes)
{
    // Without this guard, takeUserEdit would re-derive m_bytes from the text. A byte that has no
    // exact text form would then be lost.
    QScopedValueRollback guard(m_updating, true);
    m_bytes = bytes;
    m_editor->setPlainText(toEditorText(bytes));
}

void PayloadBox::prepend(const QByteArray &bytes)
{
    QScopedValueRollback guard(m_updating, true);
    m_bytes.prepend(bytes);
    QTextCursor cursor(m_editor->document());
    cursor.insertText(toEditorText(bytes));
}

void PayloadBox::takeUserEdit()
{
    if (!m_updating)
        m_bytes = fromEditorText(m_editor->toPlainText());
}

QString PayloadBox::toEditorText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar byte = uchar(bytes[i]);
        // For example, the bytes "A\r\nB\x01" become the text "A", a line break, "B" and U+2401,
        // which converts back to the same bytes. A lone CR or LF byte is shown as its symbol, not
        // as a line break.
        if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            text += QLatin1Char('\n');
            ++i;
        } else if (byte < 0x20 && byte != '\t') {
            text += QChar(ControlPictures + byte);
        } else {
            text += QChar(byte);
        }
    }
    return text;
}

QByteArray PayloadBox::fromEditorText(const QString &text)
{
    QByteArray bytes;
    // Each line break grows from one character to two bytes (CR LF), hence the extra room.
    bytes.reserve(text.size() + text.count(QLatin1Char('\n')));
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\n' || u == QChar::ParagraphSeparator || u == QChar::LineSeparator)
            bytes += "\r\n";
        else if (u >= ControlPictures && u < ControlPictures + 0x20)
            bytes += char(u - ControlPictures);
        else
            bytes += u <= 0xff ? char(u) : '?';
    }
    return bytes;
}

} // namespace rill
