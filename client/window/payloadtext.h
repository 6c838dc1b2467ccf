#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// How payload bytes appear in the payload box, and back. Each byte is one character: CR LF is a
// line break, every other control byte but the tab shows as its visible symbol (U+2400 + byte),
// and the rest are the Latin-1 characters of the same value, so the box shows exactly what is
// sent and a text made by toEditorText turns back into the same bytes.
namespace rill {

QString toEditorText(QByteArrayView bytes);

// The box's raw text (line breaks as U+2029, U+2028 or LF) back to bytes. Characters that have
// no byte of their own are left out; the box lets none of them in (sendableForm).
QByteArray fromEditorText(QStringView text);

// The bytes that text pasted into the box gives, as the box would take it typed in: a CR LF, a
// lone CR and a lone LF are each a line break, every other character becomes its sendableForm.
// refused is set when some character had no byte and was left out.
QByteArray pastedBytes(QStringView text, bool *refused = nullptr);

// What a character typed or pasted into the box becomes: itself when it goes out as one byte as
// shown, the visible symbol of a control character, or a null QChar when it has no byte at all
// (outside Latin-1) and is refused.
QChar sendableForm(QChar c);

} // namespace rill
