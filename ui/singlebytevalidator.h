#pragma once

#include <QValidator>

namespace rill {

// Lets into a one-line box only characters that go out as one byte each and show as what is
// sent: Latin-1, without control characters other than the tab. Whatever else is typed or pasted
// is left out with a beep, and the rest of a paste is kept.
class SingleByteValidator : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override;

    static bool isSendable(QChar c);
};

} // namespace rill
