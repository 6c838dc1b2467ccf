/*
 * Filters the input in place down to sendable characters, moving the cursor back by each dropped
 * character before it and beeping once if any were dropped. The result is always Acceptable.
 */
#include "singlebytevalidator.h"

#include <QApplication>

namespace rill {

bool SingleByteValidator::isSendable(QChar c)
{
    const char16_t u = c.unicode();
    if (u == u'\t')
        return true;
    // Tab, 0x20-0x7E and 0xA0-0xFF pass; DEL and the controls from 0x7F to 0x9F do not.
    return u <= 0xff && u >= 0x20 && !(u >= 0x7f && u < 0xa0);
}

QValidator::State SingleByteValidator::validate(QString &input, int &pos) const
{
    qsizetype kept = 0;
    int newPos = pos;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (isSendable(input[i]))
            input[kept++] = input[i];
        else if (i < pos)
            --newPos;
    }
    if (kept != input.size()) {
        input.truncate(kept);
        pos = newPos;
        QApplication::beep();
    }
    return Acceptable;
}

} // namespace rill
