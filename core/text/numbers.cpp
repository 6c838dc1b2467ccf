/*
 * Reads numbers from text without the locale. scanNumber finds the extent of sign, digits, point
 * and exponent and hands the ASCII to std::from_chars. Out-of-range results become infinity or 0
 * through beyondLargest. isNumeric requires the scan to cover the whole trimmed text. The strict
 * conversions chain numberValue, half-even rounding and a range check that throws RuntimeError.
 */
#include "numbers.h"

#include "runtimeerror.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace rill {
namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

struct Scan
{
    qsizetype end = -1; // one past the number's last character, -1 when there is none
    double value = 0;
};

// For a number that a double cannot hold (digits, optional point, optional exponent): whether
// it is too large rather than too small, from the power of ten of its first non-zero digit.
bool beyondLargest(std::string_view number)
{
    const std::size_t exponentAt = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponentAt);
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view digits = number.substr(exponentAt + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        for (const char digit : digits)
            exponent = std::min(exponent * 10 + (digit - '0'), 1'000'000'000LL); // saturates
        if (negative)
            exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos)
        return false; // zero always fits
    // power is one more than the decimal exponent of the first non-zero digit: '123.4' gives 3,
    // '0.005' gives -2. Out of range lies far from 1, so the sign of power plus exponent decides
    // it: '1e400' gives 401, too large; '1e-400' gives -399, too small.
    const long long power = first < point ? (long long)(point - first) : -(long long)(first - point - 1);
    return power + exponent > 0;
}

// Reads the number that starts at text[0]: sign, digits, point, exponent.
Scan scanNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool negative = false;
    // The sign is taken off before the digits, so from_chars, which accepts no '+', sees only the
    // unsigned part.
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    const qsizetype mantissaStart = i;
    qsizetype digits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    // A point with no digits on either side ('.', '-.') is no number, and end stays -1.
    if (digits == 0)
        return {};
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        // An 'e' not followed by digits is left out of the number: '12e' and '12e+' end after
        // '12'.
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    std::string ascii = text.sliced(mantissaStart, i - mantissaStart).toLatin1().toStdString();
    if (!ascii.empty() && ascii.front() == '.')
        ascii.insert(ascii.begin(), '0');
    Scan scan;
    scan.end = i;
    const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), scan.value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as 0, as the nearest doubles they are.
        scan.value = beyondLargest(ascii) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (negative)
        scan.value = -scan.value;
    return scan;
}

template <typename Int>
Int toWhole(double value, const QString &source)
{
    const double whole = roundHalfEven(value);
    // The negated test also sends NaN to the overflow error, since any comparison with NaN is
    // false; for qint16, 32767.5 rounds to 32768 and overflows.
    if (!(whole >= std::numeric_limits<Int>::min() && whole <= std::numeric_limits<Int>::max()))
        throw overflowError(source);
    return static_cast<Int>(whole);
}

} // namespace

double leadingNumber(QStringView text)
{
    QString compact;
    compact.reserve(text.size());
    // Every blank is dropped, inside the text too, so '1 2' reads as 12 and '- 5' as -5.
    for (QChar c : text) {
        if (!isBlank(c))
            compact.append(c);
    }
    return scanNumber(compact).value;
}

bool isNumeric(QStringView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    const Scan scan = scanNumber(text.sliced(first, last - first));
    // ' 12 ' passes; '12x' ends at 2 of 3 and fails; an empty or wordy text scans to -1 and fails.
    return scan.end == last - first;
}

double numberValue(QStringView text, const QString &source)
{
    if (!isNumeric(text))
        throw typeMismatchError(source);
    return leadingNumber(text);
}

double roundHalfEven(double value)
{
    return std::nearbyint(value); // the default rounding mode rounds halves to even
}

qint16 toInt16(double value, const QString &source)
{
    return toWhole<qint16>(value, source);
}

qint32 toInt32(double value, const QString &source)
{
    return toWhole<qint32>(value, source);
}

qint16 textToInt16(QStringView text, const QString &source)
{
    return toInt16(numberValue(text, source), source);
}

qint32 textToInt32(QStringView text, const QString &source)
{
    return toInt32(numberValue(text, source), source);
}

QString signedNumberText(double value)
{
    QString digits;
    // Whole values below 1e15 print as integers, others with 15 significant digits and an
    // upper-case exponent: 1e20 gives ' 1E+20', 0.25 gives ' .25'.
    if (value == std::trunc(value) && std::abs(value) < 1e15)
        digits = QString::number(static_cast<qint64>(std::abs(value)));
    else
        digits = QString::number(std::abs(value), 'g', 15).toUpper();
    if (digits.startsWith(QLatin1String("0.")))
        digits.remove(0, 1); // no leading zeros: 0.5 is written .5
    return (value < 0 ? QLatin1Char('-') : QLatin1Char(' ')) + digits;
}

} // namespace rill
