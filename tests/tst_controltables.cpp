// The client and server windows against their control tables, row by row: kind, frame, place,
// caption, font, colours and settings, tool tip and the state after start-up.

#include "suitewindow.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QtTest>

using namespace rill;

namespace {

// One row of a window's control table.
struct ControlRow
{
    // Serves twice: as the objectName that checkRow looks up under the client area, and as the
    // name of the data row, so a failure report names the control.
    const char *name;
    const char *kind;    // the Qt class the control is built from
    const char *frame;   // the enclosing frame; "" for the client area
    QRect place;         // 1/1440 inch; a width of 0 for a label that sizes itself to its text
    const char *caption; // caption, title or text; nullptr where another test owns the text
    const char *font;    // "" for the window's font, "bold" for it in bold, "Family points"
    const char *look;    // colours and settings: base=#rrggbb text=#rrggbb centred right wrap
                         // transparent scrollbars multiselect
    const char *toolTip;
    const char *state;   // enabled|disabled, checked|unchecked, inview|outside (the first area)
};

// Declares the nine columns in the struct's field order and adds one data row per table row. A
// nullptr caption becomes a null QString, which checkRow takes to mean "do not check the text".
// The look and state strings are split on spaces with empty parts dropped, so "" yields an empty
// list and no check runs for that column.
void addRows(const QList<ControlRow> &rows)
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("font");
    QTest::addColumn<QStringList>("look");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<QStringList>("state");
    for (const ControlRow &row : rows) {
        QTest::newRow(row.name) << row.name << row.kind << row.frame << row.place
                                << (row.caption ? QString::fromUtf8(row.caption) : QString())
                                << row.font << QString(row.look).split(' ', Qt::SkipEmptyParts)
                                << row.toolTip << QString(row.state).split(' ', Qt::SkipEmptyParts);
    }
}

// Tries one widget kind after another and returns the text a user reads on that kind. For a list
// it returns the model's row count, such as "0 items", so a list caption checks that the list
// starts empty. Any other kind returns a null string.
QString textOf(QWidget *control)
{
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(control))
        return button->text();
    if (auto *frame = qobject_cast<QGroupBox *>(control))
        return frame->title();
    if (auto *box = qobject_cast<QLineEdit *>(control))
        return box->text();
    if (auto *box = qobject_cast<QPlainTextEdit *>(control))
        return box->toPlainText();
    if (auto *box = qobject_cast<QTextEdit *>(control))
        return box->toPlainText();
    if (auto *list = qobject_cast<QAbstractItemView *>(control))
        return QString::number(list->model()->rowCount()) + " items";
    return QString();
}

// Only labels and line edits report an alignment. Any other kind gives no flags, so a "centred" or
// "right" look on it fails the comparison.
Qt::Alignment alignmentOf(QWidget *control)
{
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->alignment();
    if (auto *box = qobject_cast<QLineEdit *>(control))
        return box->alignment();
    return {};
}

// Checks one row against the window shown; initialArea is the client area before the user
// enlarges anything.
void checkRow(const SuiteWindow &window, const QFont &windowFont, const QSize &initialArea)
{
    // The names and types here must match the columns that addRows declares, or QFETCH fails the
    // test.
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, frame);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    QFETCH(QString, font);
    QFETCH(QStringList, look);
    QFETCH(QString, toolTip);
    QFETCH(QStringList, state);

    // Searches every descendant of the client area by objectName, frames included, so nested
    // controls need no path.
    auto *control = window.area->findChild<QWidget *>(name);
    QVERIFY2(control, "no such control");
    // Uses inherits rather than an exact class match, so a row of kind QAbstractItemView accepts
    // any view subclass. On failure the message gives the actual class.
    QVERIFY2(control->inherits(kind.toLatin1()), control->metaObject()->className());
    // An empty frame means the control must sit directly on the client area. Otherwise its parent
    // must carry the frame's name (Label8 in Frame2). place is then relative to that frame,
    // because geometry() is relative to the parent.
    QCOMPARE(control->parentWidget()->objectName(), frame.isEmpty() ? window.area->objectName() : frame);

    // Turns the table's 1/1440-inch rectangle into the pixel rectangle the widgets use.
    const QRect pixels = twips(place.x(), place.y(), place.width(), place.height());
    // A width of 0 marks a self-sizing label, so only its corner is checked against the table, and
    // its size must equal its own sizeHint. Client Label2 is {120, 120, 0, 0}: only the point
    // 120,120 twips is checked.
    if (place.width() > 0) {
        QCOMPARE(control->geometry(), pixels);
    } else {
        QCOMPARE(control->pos(), pixels.topLeft());
        QCOMPARE(control->size(), control->sizeHint()); // sized to its text
    }

    // A null caption (nullptr in the table) skips this check. An empty but non-null caption would
    // still be compared.
    if (!caption.isNull())
        QCOMPARE(textOf(control), caption);

    // Starts from the window's font and applies the table entry. A trailing "bold" turns bold on.
    // Then the last word is the size in points and the rest is the family: "Courier New 9" gives
    // family "Courier New" at 9 points. "" keeps the window font as it is.
    QFont expected = windowFont;
    QStringList fontParts = font.split(' ', Qt::SkipEmptyParts);
    if (!fontParts.isEmpty() && fontParts.last() == "bold") {
        expected.setBold(true);
        fontParts.removeLast();
    }
    if (!fontParts.isEmpty()) {
        expected.setPointSizeF(fontParts.takeLast().toDouble());
        expected.setFamily(fontParts.join(' '));
    }
    // Only family, point size and boldness are compared; other font attributes may differ freely.
    QCOMPARE(control->font().family(), expected.family());
    QCOMPARE(control->font().pointSizeF(), expected.pointSizeF());
    QCOMPARE(control->font().bold(), expected.bold());

    // Each look token is checked on its own. Base is the fill behind an edit or list
    // ("base=#c0c0c0" is the grey fill); WindowText is the colour of a label's text. An
    // unrecognised token fails the row, so a typo in a table surfaces instead of passing silently.
    for (const QString &setting : look) {
        if (setting.startsWith("base="))
            QCOMPARE(control->palette().color(QPalette::Base), QColor(setting.mid(5)));
        else if (setting.startsWith("text="))
            QCOMPARE(control->palette().color(QPalette::WindowText), QColor(setting.mid(5)));
        else if (setting == "centred")
            QCOMPARE(alignmentOf(control) & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        else if (setting == "right")
            QCOMPARE(alignmentOf(control) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        else if (setting == "wrap")
            QVERIFY(qobject_cast<QLabel *>(control)->wordWrap());
        else if (setting == "transparent")
            QVERIFY(!control->autoFillBackground());
        else if (setting == "scrollbars") {
            // "scrollbars" requires both bars to be always on, not merely shown when needed.
            auto *box = qobject_cast<QAbstractScrollArea *>(control);
            QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
            QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        } else if (setting == "multiselect")
            QCOMPARE(qobject_cast<QAbstractItemView *>(control)->selectionMode(),
                     QAbstractItemView::ExtendedSelection);
        else
            QFAIL(qPrintable("unknown setting " + setting));
    }

    // An empty toolTip in the table expects an empty tool tip here, so an unexpected tip fails the
    // row too.
    QCOMPARE(control->toolTip(), toolTip);

    // Maps the control's corner into client-area coordinates, so a control inside a frame is
    // judged by where it actually lies in the window.
    const QRect inWindow(control->mapTo(window.area, QPoint(0, 0)), control->size());
    // "inview" needs the whole rectangle inside the initial area from (0,0); a control that is
    // only partly visible counts as "outside". On the server Label4 ends at 2880+255 = 3135 twips,
    // within 3165, so it is in view. lblListen starts at 4200 and lies outside.
    for (const QString &condition : state) {
        // isEnabled is also false when a parent frame is disabled, so this checks the effective
        // state, not only the control's own flag.
        if (condition == "enabled" || condition == "disabled")
            QCOMPARE(control->isEnabled(), condition == "enabled");
        else if (condition == "checked" || condition == "unchecked")
            QCOMPARE(qobject_cast<QAbstractButton *>(control)->isChecked(), condition == "checked");
        else if (condition == "inview" || condition == "outside")
            QCOMPARE(QRect(QPoint(0, 0), initialArea).contains(inWindow), condition == "inview");
        else
            QFAIL(qPrintable("unknown state " + condition));
    }
}

// Builds the font a window is expected to use, as the base that checkRow's font column modifies.
QFont pointFont(const char *family, qreal points)
{
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(points);
    return font;
}

} // namespace

// Each test function gets its own VirtualClock in init, and cleanup destroys it, so no test
// inherits another's clock.
class ControlTablesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { clock = std::make_unique<VirtualClock>(); }
    void cleanup() { clock.reset(); }

    void clientWindow();
    void clientControls_data();
    void clientControls();
    void serverWindow();
    void serverControls_data();
    void serverControls();

private:
    // Held by unique_ptr so that init and cleanup alone decide when the clock exists.
    std::unique_ptr<VirtualClock> clock;
};

// The client window must be fixed in size: equal minimum and maximum, and no maximize button. The
// title is compared exactly, trailing spaces included.
void ControlTablesTest::clientWindow()
{
    SuiteWindow window("rillsend");
    QCOMPARE(window.top->windowTitle(), QStringLiteral("Rillstone's TCP Client  "));
    // For the client, the size compared is the client area's; serverWindow compares the whole top
    // window instead.
    QCOMPARE(window.area->size(), twips(0, 0, 8535, 6135).size());
    QCOMPARE(window.top->minimumSize(), window.top->maximumSize());
    QVERIFY(!(window.top->windowFlags() & Qt::WindowMaximizeButtonHint));
    const QFont font = window.top->font();
    QCOMPARE(font.family(), QStringLiteral("Arial"));
    QCOMPARE(font.pointSizeF(), 8.25);
    QVERIFY(!font.bold());
    // The menu's title and its action's text are checked through their objectNames, apart from the
    // control rows.
    QCOMPARE(control<QMenu>(window.top.get(), "mnustat")->title(), QStringLiteral("Close"));
    QCOMPARE(window.top->findChild<QAction *>("mnuclapp")->text(), QStringLiteral("Close Application"));
}

void ControlTablesTest::clientControls_data()
{
    // Shared look token for the grey fill that most client edit boxes and lists use.
    const char *grey = "base=#c0c0c0";
    // The client area is 6135 twips high. Label5 (6360), Command5 (6600) and List2 (6840) start
    // below it, so they are marked "outside".
    addRows({
        {"Label2", "QLabel", "", {120, 120, 0, 0}, "Server's IP: ", "bold", "", "", ""},
        {"txtIP", "QLineEdit", "", {120, 360, 1935, 315}, "127.0.0.1", "", grey,
         "Must match the IP Address of Rillmark Server", "enabled"},
        {"Label3", "QLabel", "", {2280, 120, 0, 0}, "Port", "bold", "", "", ""},
        {"txtPort", "QLineEdit", "", {2160, 360, 615, 315}, "88", "", grey, "", "enabled"},
        {"btnConnect", "QPushButton", "", {2880, 360, 1095, 315}, "Connect", "", "", "", "enabled"},
        {"Frame2", "QGroupBox", "", {4560, 120, 2775, 975}, "Message Counter", "bold", "", "", ""},
        {"Label8", "QLabel", "Frame2", {120, 360, 2295, 375}, "Label1", "", "", "", ""},
        {"Label4", "QLabel", "", {120, 840, 0, 0}, "Input Data to Send ", "bold", "", "", ""},
        {"Command4", "QPushButton", "", {2880, 720, 1095, 375}, "Clear data", "", "", "", "enabled"},
        {"Label7", "QLabel", "", {4560, 720, 0, 0}, "From Server", "bold", "", "", ""},
        {"Command6", "QPushButton", "", {7440, 720, 975, 375}, "Clear data", "", "", "", "enabled"},
        // The filler text is the payload tests' subject.
        {"txtdata", "QPlainTextEdit", "", {120, 1200, 3855, 1935}, nullptr, "",
         "base=#c0c0c0 scrollbars", "", "enabled"},
        {"List1", "QAbstractItemView", "", {4560, 1200, 3855, 1950}, "0 items", "",
         "base=#c0c0c0 multiselect", "", "enabled"},
        {"Command3", "QPushButton", "", {240, 3240, 1815, 375}, "Send Data Once", "", "", "", "disabled"},
        {"Command7", "QPushButton", "", {3600, 3240, 1455, 375}, "Clear All Data", "", "", "", "enabled"},
        {"Check1", "QCheckBox", "", {5400, 3360, 2415, 255}, "Enable Message Display", "", "",
         "Uncheck to Minimize CPU Utilization", "checked enabled"},
        {"btnSend", "QPushButton", "", {240, 3720, 1815, 435}, "Import text File", "", "", "", "disabled"},
        {"Frame1", "QGroupBox", "", {2400, 3720, 3855, 2175}, "Auto Send Configuration", "bold", "", "", ""},
        {"Text1", "QLineEdit", "Frame1", {480, 360, 855, 315}, "1000", "", "base=#c0c0c0 centred", "", "enabled"},
        {"Label6", "QLabel", "Frame1", {1680, 360, 1815, 375}, "Interval in Milliseconds",
         "Tahoma 8.25", "transparent", "", ""},
        {"Command1", "QPushButton", "Frame1", {720, 1200, 975, 375}, "Start Auto", "", "", "", "enabled"},
        {"Command2", "QPushButton", "Frame1", {2160, 1200, 975, 375}, "Stop Auto", "", "", "", "enabled"},
        {"Check2", "QCheckBox", "", {240, 4440, 1935, 375}, "Randomize Data", "", "", "", "unchecked enabled"},
        {"Label1", "QLabel", "", {6480, 3840, 1935, 1215},
         "Note: The message display will only stay active for two minutes once checked.  This is "
         "to minimize CPU Utilization.", "", "wrap", "", ""},
        {"Label5", "QLabel", "", {240, 6360, 0, 0}, "To Server", "bold", "", "", "outside"},
        {"Command5", "QPushButton", "", {2520, 6600, 975, 375}, "Clear data", "", "", "", "outside enabled"},
        {"List2", "QAbstractItemView", "", {1320, 6840, 375, 1950}, "0 items", "",
         "base=#c0c0c0 multiselect", "", "outside"},
    });
}

void ControlTablesTest::clientControls()
{
    SuiteWindow window("rillsend");
    // Polls the event loop until txtIP holds its start-up text, so every row is checked against
    // the window after it has loaded.
    QTRY_COMPARE(control<QLineEdit>(window.top.get(), "txtIP")->text(), QStringLiteral("127.0.0.1"));
    // Expects Arial 8.25 as the base font, and passes the client area's size as the region that
    // "inview" and "outside" are judged against.
    checkRow(window, pointFont("Arial", 8.25), twips(0, 0, 8535, 6135).size());
}

// The server window must be sizable (minimum differs from maximum), yet it has no maximize button.
// It must have a minimize button and a window icon.
void ControlTablesTest::serverWindow()
{
    SuiteWindow window("rillhost");
    QCOMPARE(window.top->windowTitle(), QStringLiteral("Rillstone's UDP Server"));
    QCOMPARE(window.top->size(), twips(0, 0, 8685, 3165).size());
    QVERIFY(window.top->minimumSize() != window.top->maximumSize()); // sizable
    QVERIFY(!(window.top->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.top->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!window.top->windowIcon().isNull());
    // The layout names no font: the window draws in the one it was drawn with.
    QCOMPARE(window.top->font().family(), QStringLiteral("MS Sans Serif"));
    // Point size is checked alongside the family, since the server's layout names no font of its
    // own.
    QCOMPARE(window.top->font().pointSizeF(), 8.25);
}

// The window is 3165 twips high, so every row from lblListen (y 4200) onward lies outside the
// first view. Rows in frames are placed relative to their frame, but their state is judged in
// window coordinates.
void ControlTablesTest::serverControls_data()
{
    addRows({
        {"Label2", "QLabel", "", {120, 120, 975, 255}, "Host IP", "", "", "", "inview"},
        // Filled at load with the machine's address (the server's start-up test).
        {"txtHostIP", "QLineEdit", "", {1320, 120, 2175, 285}, nullptr, "", "", "", "enabled inview"},
        {"Label1", "QLabel", "", {120, 600, 735, 255}, "Port ", "", "", "", "inview"},
        {"txtListenPort", "QLineEdit", "", {1320, 600, 1095, 285}, "1025", "", "", "", "enabled inview"},
        {"cmdListen", "QPushButton", "", {1440, 1200, 975, 285}, "&Start", "", "", "", "enabled inview"},
        {"cmdListenClose", "QPushButton", "", {2520, 1200, 975, 285}, "Sto&p", "", "", "", "enabled inview"},
        {"List2", "QAbstractItemView", "", {3840, 120, 4695, 1230}, "0 items", "", "", "", "inview"},
        {"List1", "QAbstractItemView", "", {120, 1800, 8415, 1035}, "0 items", "", "", "", "inview"},
        {"Label4", "QLabel", "", {5040, 2880, 3495, 255}, "Server will only support 1 client connection",
         "", "", "", "inview"},
        {"lblListen", "QLabel", "", {840, 4200, 2175, 255}, "", "bold", "text=#c00000", "", "outside"},
        {"framProtocol", "QGroupBox", "", {6960, 4200, 1815, 615}, "Protocol", "", "", "", "outside"},
        {"optTCP", "QRadioButton", "framProtocol", {120, 240, 735, 255}, "TCP", "", "", "",
         "unchecked enabled outside"},
        {"optUDP", "QRadioButton", "framProtocol", {960, 240, 735, 255}, "UDP", "", "", "",
         "checked enabled outside"},
        {"txtLocalPort", "QLineEdit", "", {8400, 3360, 495, 285}, "", "", "", "", "disabled outside"},
        // Mended: 1815 wide (615 showed "Spe").
        {"chkLocalPort", "QCheckBox", "", {8400, 3960, 1815, 255}, "Specify Locat Port", "", "", "",
         "unchecked enabled outside"},
        {"txtSend", "QLineEdit", "", {120, 3480, 4095, 285}, "", "", "", "", "enabled outside"},
        {"cmdSend", "QPushButton", "", {4320, 3480, 975, 285}, "&Send", "", "", "", "enabled outside"},
        {"cmdSendCR", "QPushButton", "", {5400, 3480, 975, 285}, "Clear Box", "", "", "", "enabled outside"},
        {"cmdConnect", "QPushButton", "", {5400, 3960, 975, 405}, "Connect", "", "", "", "enabled outside"},
        {"cmdDisconnect", "QPushButton", "", {4080, 4080, 975, 405}, "Disconnect", "", "", "",
         "enabled outside"},
        {"Frame1", "QGroupBox", "", {120, 4320, 6255, 615}, "Send text to. . .", "", "", "", "outside"},
        {"optSend_0", "QRadioButton", "Frame1", {120, 240, 975, 255}, "Host IP", "", "", "",
         "checked enabled outside"},
        {"optSend_1", "QRadioButton", "Frame1", {1440, 240, 1455, 255}, "Local Port", "", "", "",
         "unchecked enabled outside"},
        // Mended: 4335 wide from 9120 (1575 wide at 7440 cut off its controls and lay over UDP).
        {"Frame2", "QGroupBox", "", {9120, 4320, 4335, 615}, "", "", "", "", "outside"},
        {"chkHello", "QCheckBox", "Frame2", {120, 210, 1215, 255}, "Auto Send", "", "", "",
         "unchecked enabled outside"},
        {"optHello_0", "QRadioButton", "Frame2", {1320, 240, 1215, 195}, "Timer", "", "", "",
         "checked disabled outside"},
        {"optHello_1", "QRadioButton", "Frame2", {2040, 240, 1095, 195}, "Burst Pkts", "", "", "",
         "unchecked disabled outside"},
        {"lblHello", "QLabel", "Frame2", {3120, 240, 495, 255}, "Sec ", "", "text=#0000ff right", "", "outside"},
        {"txtHello", "QLineEdit", "Frame2", {3600, 210, 615, 285}, "", "", "", "", "disabled outside"},
        {"Label3", "QLabel", "", {3120, 5280, 975, 255}, "Host Port", "", "", "", "outside"},
        // Mended: beside its caption (at 5280, 4560 it covered TCP).
        {"txtHostPort", "QLineEdit", "", {4320, 5280, 2175, 285}, "", "", "", "", "enabled outside"},
        {"rtBox1", "QTextEdit", "", {9840, 120, 3495, 1575}, "", "Courier New 9", "", "", "enabled outside"},
        {"cmdAbout", "QPushButton", "", {120, 7320, 6255, 375}, "&About", "", "", "", "enabled outside"},
    });
}

// Builds a fresh server window for each data row, so no row sees changes left by another.
void ControlTablesTest::serverControls()
{
    SuiteWindow window("rillhost");
    // Waits until txtListenPort shows its start-up value before any row is checked.
    QTRY_COMPARE(control<QLineEdit>(window.top.get(), "txtListenPort")->text(), QStringLiteral("1025"));
    // For the server, the initial area is the whole top window, 8685×3165 twips, not a separate
    // client area.
    checkRow(window, pointFont("MS Sans Serif", 8.25), twips(0, 0, 8685, 3165).size());
}

QTEST_MAIN(ControlTablesTest)
#include "tst_controltables.moc"
