#include "payloadbox.h"

#include "clientsession.h"
#include "payloadedit.h"
#include "payloadtext.h"
#include "periodictimer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace rill {
namespace {

bool isEnter(const QKeyEvent *key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

PayloadBox::PayloadBox(PayloadEdit *editor, ClientSession &session)
    : QObject(editor),
      m_editor(editor),
      m_session(session),
      m_refresh(new PeriodicTimer(this, false, RefreshIntervalMs)),
      m_enterReleased(new PeriodicTimer(this, false, EnterSettleMs))
{
    editor->setTabChangesFocus(true);
    editor->installEventFilter(this);
    editor->setPasteHandler([this](const QMimeData *source) { return takeLargePaste(source); });
    connect(editor, &QPlainTextEdit::textChanged, this, &PayloadBox::takeUserEdit);
    connect(m_refresh, &PeriodicTimer::timeout, this, &PayloadBox::refresh);
    connect(m_enterReleased, &PeriodicTimer::timeout, this, [this] {
        m_enterReleased->setEnabled(false);
        m_enterDown = false;
        Q_EMIT importRequested();
    });
    connect(&session, &ClientSession::payloadReplaced, this, [this] {
        if (!m_takingEdit)
            showPayload();
    });
    connect(&session, &ClientSession::payloadPrepended, this, &PayloadBox::noteFrontAdded);
    showPayload();
}

const QByteArray &PayloadBox::bytes() const
{
    return m_session.payload();
}

void PayloadBox::noteFrontAdded(qsizetype bytes)
{
    m_unshownFront += bytes;
    m_refresh->setEnabled(true); // a refresh already due stays due
}

QString PayloadBox::previewNote(qsizetype shown, qsizetype total)
{
    return QStringLiteral("[First %1 of %2 bytes shown; all are sent. Too large to show whole "
                          "or to edit here.]")
            .arg(shown)
            .arg(total);
}

bool PayloadBox::fitsWhole(const QByteArray &bytes)
{
    if (bytes.size() > LargestShownWhole)
        return false;
    for (qsizetype start = 0;;) {
        const qsizetype lineBreak = bytes.indexOf("\r\n", start);
        const qsizetype end = lineBreak < 0 ? bytes.size() : lineBreak;
        if (end - start > LongestShownLine)
            return false;
        if (lineBreak < 0)
            return true;
        start = lineBreak + 2;
    }
}

bool PayloadBox::takeLargePaste(const QMimeData *source)
{
    if (m_editor->isReadOnly() || !m_shownWhole || !source->hasText())
        return false;
    const QString text = source->text();
    if (text.size() <= LongestShownLine)
        return false; // it fits, as a line of its own at least: the editor inserts it
    bool refused = false;
    const QByteArray pasted = pastedBytes(text, &refused);
    const QTextCursor cursor = m_editor->textCursor();
    const QString shown = m_editor->document()->toRawText();
    const QStringView shownView(shown);
    QByteArray payload = bytes().first(m_unshownFront);
    payload += fromEditorText(shownView.first(cursor.selectionStart()));
    payload += pasted;
    payload += fromEditorText(shownView.sliced(cursor.selectionEnd()));
    if (fitsWhole(payload))
        return false; // the editor inserts it, as any edit
    if (refused)
        QApplication::beep();
    m_session.setPayload(std::move(payload)); // shown by its preview
    m_editor->moveCursor(QTextCursor::Start); // from its start, the note in view
    return true;
}

void PayloadBox::showPayload()
{
    m_refresh->setEnabled(false);
    m_unshownFront = 0;
    m_shownWhole = fitsWhole(bytes());
    if (!m_shownWhole) {
        showPreview();
        return;
    }
    QScopedValueRollback guard(m_updating, true);
    m_editor->setReadOnly(false);
    m_editor->setPlainText(toEditorText(bytes()));
}

void PayloadBox::showPreview()
{
    QScopedValueRollback guard(m_updating, true);
    qsizetype shown = qMin(bytes().size(), PreviewSize);
    if (shown < bytes().size() && bytes()[shown - 1] == '\r' && bytes()[shown] == '\n')
        --shown; // a line break is shown whole or not at all
    // Shown again at every change while tokens go in front: keep the user's place in it.
    const int across = m_editor->horizontalScrollBar()->value();
    const int down = m_editor->verticalScrollBar()->value();
    m_editor->setReadOnly(true);
    m_editor->clear();
    QTextCursor cursor(m_editor->document());
    QTextCharFormat note;
    note.setFontItalic(true);
    note.setForeground(QColor(Qt::darkBlue)); // apart from the payload, readable on the grey box
    cursor.insertText(previewNote(shown, bytes().size()), note);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(toEditorText(QByteArrayView(bytes()).first(shown)));
    m_editor->horizontalScrollBar()->setValue(across);
    m_editor->verticalScrollBar()->setValue(down);
}

void PayloadBox::refresh()
{
    m_refresh->setEnabled(false);
    const bool breaksCrLf = m_unshownFront > 0 && m_unshownFront < bytes().size()
            && bytes()[m_unshownFront - 1] == '\r' && bytes()[m_unshownFront] == '\n';
    if (!m_shownWhole || breaksCrLf || !fitsWhole(bytes())) {
        showPayload();
        return;
    }
    if (m_unshownFront == 0)
        return;
    // Only the new front goes in: the rest of the box, and the user's place in it, stay as they are.
    QScopedValueRollback guard(m_updating, true);
    QTextCursor(m_editor->document()).insertText(
            toEditorText(QByteArrayView(bytes()).first(m_unshownFront)));
    m_unshownFront = 0;
}

void PayloadBox::takeUserEdit()
{
    if (m_updating || !m_shownWhole)
        return;
    refuseUnsendable();
    const QByteArray front = bytes().first(m_unshownFront);
    {
        const QScopedValueRollback taking(m_takingEdit, true);
        m_session.setPayload(front + fromEditorText(m_editor->document()->toRawText()));
    }
    // An edit (a paste) that makes the payload too large to show whole turns the box into the
    // preview, once the editor has finished with the edit.
    if (!fitsWhole(bytes()))
        QMetaObject::invokeMethod(this, &PayloadBox::showPayload, Qt::QueuedConnection);
}

// Typed or pasted characters that have no byte of their own are taken out again; control
// characters are shown by their visible symbols, as imported ones are.
void PayloadBox::refuseUnsendable()
{
    const QString text = m_editor->document()->toRawText();
    const auto unchanged = [&](qsizetype i) { return sendableForm(text[i]) == text[i]; };
    qsizetype i = text.size() - 1;
    while (i >= 0 && unchanged(i))
        --i;
    if (i < 0)
        return;
    QScopedValueRollback guard(m_updating, true);
    QTextCursor cursor(m_editor->document());
    cursor.beginEditBlock();
    bool refused = false;
    for (; i >= 0; --i) {
        if (unchanged(i))
            continue;
        const QChar form = sendableForm(text[i]);
        refused = refused || form.isNull();
        cursor.setPosition(int(i));
        cursor.setPosition(int(i) + 1, QTextCursor::KeepAnchor);
        cursor.insertText(form.isNull() ? QString() : QString(form));
    }
    cursor.endEditBlock();
    if (refused)
        QApplication::beep();
}

bool PayloadBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_editor)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
            if (!m_editor->isReadOnly())
                m_editor->insertPlainText(QStringLiteral("\t"));
            return true;
        }
        if (isEnter(key)) {
            const bool repeat = key->isAutoRepeat()
                    || (m_enterReleasedAt != 0 && key->timestamp() == m_enterReleasedAt);
            m_enterReleased->setEnabled(false); // a repeat: the key is still down
            m_enterDown = m_enterDown || !repeat;
            // A held Enter, on its way to the file dialog or back from it (the Enter that
            // accepted it), edits nothing: only the press that begins it is a line break.
            if (repeat)
                return true;
        }
        break;
    }
    case QEvent::KeyRelease: {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (isEnter(key)) {
            m_enterReleasedAt = key->timestamp();
            if (m_enterDown && !key->isAutoRepeat())
                m_enterReleased->setEnabled(true);
        }
        break;
    }
    case QEvent::FocusOut:
        m_enterDown = false;
        m_enterReleased->setEnabled(false);
        break;
    default:
        break;
    }
    return false;
}

} // namespace rill
