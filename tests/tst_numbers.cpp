/*
 * Table-driven tests of the number helpers: reading text, rounding to whole numbers, strict
 * text-to-16-bit conversion and signed writing. Each `_data` slot adds named, typed columns and
 * rows, and QtTest runs the matching slot once per row, which fetches them by those names and
 * types, so both lists must stay in step. Readings compare the leading number and whether the
 * whole text is numeric. Conversions either return a value or raise a RuntimeError carrying an
 * ErrorNumber and the source name given.
 */
#include "numbers.h"
#include "runtimeerror.h"

#include <QtTest>
#include <limits>

using namespace rill;

class NumbersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readings_data();
    void readings();
    void wholeNumbers_data();
    void wholeNumbers();
    void strictConversionErrors_data();
    void strictConversionErrors();
    void signedForm_data();
    void signedForm();
};

// One row per text: its leading number, and whether it is a number as a whole.
void NumbersTest::readings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("leading");
    QTest::addColumn<bool>("numeric");

    QTest::newRow("80.5") << "80.5" << 80.5 << true;
    QTest::newRow("81.5") << "81.5" << 81.5 << true;
    QTest::newRow("1025.5") << "1025.5" << 1025.5 << true;
    // Blanks at either end are skipped, so this row still counts as numeric as a whole.
    QTest::newRow("blanks around") << " 1025 " << 1025.0 << true;
    QTest::newRow("word") << "abc" << 0.0 << false;
    QTest::newRow("empty") << "" << 0.0 << false;
    QTest::newRow("blanks only") << "   " << 0.0 << false;
    QTest::newRow("leading zero") << "08" << 8.0 << true;
    QTest::newRow("negative") << "-5" << -5.0 << true;
    QTest::newRow("plus sign") << "+3" << 3.0 << true;
    QTest::newRow("fraction") << "65535.4" << 65535.4 << true;
    QTest::newRow("exponent") << "1e3" << 1000.0 << true;
    QTest::newRow("negative exponent") << "25E-1" << 2.5 << true;
    QTest::newRow("point first") << ".5" << 0.5 << true;
    QTest::newRow("point last") << "5." << 5.0 << true;
    // Reading stops at the first character that cannot continue a number, so "12abc" reads as 12
    // but is not numeric as a whole.
    QTest::newRow("number then letters") << "12abc" << 12.0 << false;
    QTest::newRow("blank inside") << "1 2" << 12.0 << false;
    // An exponent marker with no digits after it is not taken, so "1e" reads as 1 yet is not
    // numeric.
    QTest::newRow("exponent without digits") << "1e" << 1.0 << false;
    QTest::newRow("point alone") << "." << 0.0 << false;
    QTest::newRow("two signs") << "--3" << 0.0 << false;
    // The comma ends the number, so "1,000" reads as 1, not 1000.
    QTest::newRow("thousands separator") << "1,000" << 1.0 << false;
    QTest::newRow("letter first") << "a12" << 0.0 << false;

    // Beyond what a double holds: as large as a double gets, never 0 and never an error here.
    const double huge = std::numeric_limits<double>::infinity();
    // Ten thousand digits is far more than a double's range, which ends near 1.8e308.
    const QString nines(10000, u'9');
    QTest::newRow("10,000 nines") << nines << huge << true;
    QTest::newRow("10,000 nines, blanks around") << "  " + nines + " " << huge << true;
    QTest::newRow("10,000 nines, then letters") << nines + "abc" << huge << false;
    QTest::newRow("negative 10,000 nines") << "-" + nines << -huge << true;
    QTest::newRow("exponent too large") << "1e400" << huge << true;
    QTest::newRow("negative, exponent too large") << "-1.5E+309" << -huge << true;
    // The exponent's 20 digits exceed even a 64-bit integer (about 9.2e18), yet the result is
    // still the largest value and no error.
    QTest::newRow("exponent of 20 digits") << "2e99999999999999999999" << huge << true;
    QTest::newRow("nines with a fraction") << nines + ".5" << huge << true;
    QTest::newRow("nines after the point, large exponent") << "." + nines + "e400" << huge << true;
    QTest::newRow("largest double") << "1.7976931348623157e308" << 1.7976931348623157e308 << true;
    // Falling below the smallest double gives 0 and stays numeric; only overflow saturates.
    QTest::newRow("too small: 0") << "1e-400" << 0.0 << true;
    QTest::newRow("too small, many digits: 0") << "0." + QString(400, u'0') + "1" << 0.0 << true;
}

void NumbersTest::readings()
{
    QFETCH(QString, text);
    QFETCH(double, leading);
    QFETCH(bool, numeric);
    QCOMPARE(leadingNumber(text), leading);
    QCOMPARE(isNumeric(text), numeric);
    // numberValue is checked only where the whole text is a number; the rows state nothing of it
    // otherwise.
    if (numeric)
        QCOMPARE(numberValue(text), leading);
}

void NumbersTest::wholeNumbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("int16"); // -1 marks overflow
    QTest::addColumn<int>("rounded");

    // Halves go to the even neighbour: 80.5 gives 80 but 81.5 gives 82.
    QTest::newRow("80.5 to even below") << 80.5 << 80 << 80;
    QTest::newRow("81.5 to even above") << 81.5 << 82 << 82;
    QTest::newRow("1025.5") << 1025.5 << 1026 << 1026;
    QTest::newRow("-2.5") << -2.5 << -2 << -2;
    QTest::newRow("2.4") << 2.4 << 2 << 2;
    QTest::newRow("0.4") << 0.4 << 0 << 0;
    QTest::newRow("32767.4") << 32767.4 << 32767 << 32767;
    // 32767.5 rounds to 32768, one past the 16-bit maximum 32767, so toInt16 raises Overflow while
    // toInt32 returns 32768.
    QTest::newRow("32767.5 overflows 16 bits") << 32767.5 << -1 << 32768;
    // Rounding to even lands on -32768, exactly the 16-bit minimum, so no overflow.
    QTest::newRow("-32768.5 to even") << -32768.5 << -32768 << -32768;
    QTest::newRow("99999") << 99999.0 << -1 << 99999;
}

void NumbersTest::wholeNumbers()
{
    QFETCH(double, value);
    QFETCH(int, int16);
    QFETCH(int, rounded);
    QCOMPARE(toInt32(value), rounded);
    // The second test keeps a row whose true rounded value is -1 from being taken for the overflow
    // marker.
    if (int16 == -1 && rounded != -1) {
        try {
            toInt16(value);
            // Reached only when toInt16 returned instead of raising.
            QFAIL("no overflow raised");
        } catch (const RuntimeError &error) {
            QCOMPARE(error.number, ErrorNumber::Overflow);
        }
    } else {
        QCOMPARE(int(toInt16(value)), int16);
    }
}

void NumbersTest::strictConversionErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error"); // 0: converts to `value`
    QTest::addColumn<int>("value");

    QTest::newRow("blanks around") << " 1025 " << 0 << 1025;
    QTest::newRow("exponent") << "1e3" << 0 << 1000;
    QTest::newRow("half to even") << "2.5" << 0 << 2;
    QTest::newRow("word") << "abc" << int(ErrorNumber::TypeMismatch) << 0;
    QTest::newRow("empty") << "" << int(ErrorNumber::TypeMismatch) << 0;
    QTest::newRow("trailing letters") << "12abc" << int(ErrorNumber::TypeMismatch) << 0;
    // "99999" reads fine but is beyond 16 bits, so the failure is Overflow, not TypeMismatch.
    QTest::newRow("too large") << "99999" << int(ErrorNumber::Overflow) << 0;
    QTest::newRow("too large for a double") << QString(10000, u'9') << int(ErrorNumber::Overflow) << 0;
    QTest::newRow("too large for a double, negative")
            << "-" + QString(10000, u'9') << int(ErrorNumber::Overflow) << 0;
    QTest::newRow("exponent too large") << "1e400" << int(ErrorNumber::Overflow) << 0;
    // The text test comes first: trailing letters give TypeMismatch even though the leading number
    // alone would overflow.
    QTest::newRow("too large, then letters") << "1e400x" << int(ErrorNumber::TypeMismatch) << 0;
    // Underflow to 0 is a valid result, not an error.
    QTest::newRow("too small rounds to 0") << "1e-400" << 0 << 0;
}

void NumbersTest::strictConversionErrors()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(int, value);
    try {
        // The source name passed here must come back in any raised error, as checked below.
        const int converted = textToInt16(text, QStringLiteral("test"));
        QCOMPARE(error, 0);
        QCOMPARE(converted, value);
    } catch (const RuntimeError &raised) {
        QCOMPARE(raised.number, error);
        QCOMPARE(raised.source, QStringLiteral("test"));
    }
}

void NumbersTest::signedForm_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    // A positive value or zero takes a blank where a negative one takes its minus sign.
    QTest::newRow("positive") << 1025.0 << " 1025";
    QTest::newRow("zero") << 0.0 << " 0";
    QTest::newRow("negative") << -5.0 << "-5";
    QTest::newRow("fraction keeps decimals") << 1025.5 << " 1025.5";
    // Built through leadingNumber, these rows show the written form keeps none of the input's
    // leading zeros or exponent.
    QTest::newRow("leading zeros dropped") << leadingNumber(u"01025") << " 1025";
    QTest::newRow("exponent text") << leadingNumber(u"1e3") << " 1000";
    QTest::newRow("negative error number") << -2147467259.0 << "-2147467259";
    QTest::newRow("no leading zero before point") << 0.5 << " .5";
}

void NumbersTest::signedForm()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(signedNumberText(value), text);
}

// Runs the test object without creating an application object, since these helpers need no event
// loop.
QTEST_APPLESS_MAIN(NumbersTest)
#include "tst_numbers.moc"
