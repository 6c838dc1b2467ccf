#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

// Locale-independent readings of numbers typed into text boxes, shared by all three programs.
// A number is: optional sign, digits with an optional decimal point, optional exponent
// (e or E, optional sign, digits). A number too large for a double reads as infinity (with its
// sign), one too small as 0; the whole-number conversions then raise the overflow error.
namespace rill {

// The longest number that the text begins with, blanks ignored; 0 when it begins with none.
double leadingNumber(QStringView text);

// Whether the text as a whole is a number, blanks around it allowed. Empty text and words fail.
bool isNumeric(QStringView text);

// The value of a text that passes isNumeric; raises the type-mismatch error otherwise.
double numberValue(QStringView text, const QString &source = QString());

// Nearest whole number, an exact half going to the even neighbour (80.5 -> 80, 81.5 -> 82).
double roundHalfEven(double value);

// Whole-number conversions: round half to even, then raise the overflow error when the
// result does not fit the target type.
qint16 toInt16(double value, const QString &source = QString());
qint32 toInt32(double value, const QString &source = QString());

// Strict conversion of a text: numberValue, then toInt16/toInt32.
qint16 textToInt16(QStringView text, const QString &source = QString());
qint32 textToInt32(QStringView text, const QString &source = QString());

// The signed number-to-text form: one blank in front of a number that is not negative,
// a minus sign in front of a negative one, no leading zeros (1025 -> " 1025", -5 -> "-5").
QString signedNumberText(double value);

} // namespace rill
