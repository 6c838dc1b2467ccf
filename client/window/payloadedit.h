#pragma once

#include <QPlainTextEdit>
#include <functional>

namespace rill {

// The payload box's editor: a QPlainTextEdit whose pastes and drops (every way text comes in
// from outside: Ctrl+V, Shift+Insert, the context menu, the middle button, a drop) go to a
// handler first, which takes them itself or leaves them to the editor.
class PayloadEdit : public QPlainTextEdit
{
public:
    using QPlainTextEdit::QPlainTextEdit;

    // Returns whether it took the text; the editor inserts what it does not take.
    using PasteHandler = std::function<bool(const QMimeData *source)>;
    void setPasteHandler(PasteHandler handler) { m_pasteHandler = std::move(handler); }

protected:
    void insertFromMimeData(const QMimeData *source) override
    {
        if (!m_pasteHandler || !m_pasteHandler(source))
            QPlainTextEdit::insertFromMimeData(source);
    }

private:
    PasteHandler m_pasteHandler;
};

} // namespace rill
