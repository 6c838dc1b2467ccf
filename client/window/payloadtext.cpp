/*
 * Converts between payload bytes and the text the payload box shows, in both directions, so that
 * toEditorText followed by fromEditorText gives back the same bytes. pastedBytes turns pasted text
 * straight into bytes without going through the editor, and sendableForm decides what a single
 * typed or pasted character becomes.
 */
#include "payloadtext.h"

namespace rill {
namespace {

// Start of the control-picture block: byte b below 0x20 shows as this plus b, so byte 0x07 shows
// as U+2407.
constexpr char16_t ControlPictures = 0x2400;

bool isLineBreak(char16_t u)
{
    return u == u'\n' || u == QChar::ParagraphSeparator || u == QChar::LineSeparator;
}

bool isControlPicture(char16_t u)
{
    return u >= ControlPictures && u < ControlPictures + 0x20;
}

} // namespace

QString toEditorText(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar byte = uchar(bytes[i]);
        // Only a CR directly followed by LF becomes one line break. A lone CR falls to the control
        // branch and shows as U+240D, so it turns back into the one byte it was.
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

QByteArray fromEditorText(QStringView text)
{
    QByteArray bytes;
    // Each line break gives two bytes for one character, so the result can outgrow text.size().
    bytes.reserve(text.size() + 64);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (isLineBreak(u))
            bytes += "\r\n";
        else if (isControlPicture(u))
            bytes += char(u - ControlPictures);
        else if (u <= 0xff)
            bytes += char(u);
    }
    return bytes;
}

QByteArray pastedBytes(QStringView text, bool *refused)
{
    // Sized for the worst case, where every character is a lone line break of two bytes; the
    // unused tail is cut off at the end.
    QByteArray bytes(text.size() * 2, Qt::Uninitialized); // at most two bytes a character
    char *out = bytes.data();
    bool left = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u >= 0x20 && u <= 0xff) {
            *out++ = char(u);
        } else if (u == u'\r' || isLineBreak(u)) {
            // A CR LF pair is consumed as one break: "a\r\nb" gives a single CR LF, not two.
            if (u == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            *out++ = '\r';
            *out++ = '\n';
        } else if (u < 0x20) {
            *out++ = char(u); // a control byte, shown by its symbol
        } else if (isControlPicture(u)) {
            *out++ = char(u - ControlPictures);
        } else {
            // Characters above 0xff that are not control pictures are dropped and reported through
            // refused.
            left = true;
        }
    }
    bytes.truncate(out - bytes.constData());
    if (refused)
        *refused = left;
    return bytes;
}

QChar sendableForm(QChar c)
{
    const char16_t u = c.unicode();
    // The tab is kept as itself, matching toEditorText, which shows tabs unchanged.
    if (isLineBreak(u) || isControlPicture(u) || u == u'\t')
        return c;
    if (u < 0x20)
        return QChar(ControlPictures + u);
    return u <= 0xff ? c : QChar();
}

} // namespace rill
