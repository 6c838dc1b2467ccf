// The client's and the server's windows for users of the keyboard and of screen readers: Tab
// visits only controls that can be seen; every control has a name of its own, taken from the
// label beside it; the lists read as lists of their rows.

#include "bytelistmodel.h"
#include "form2.h"
#include "frmmain1.h"
#include "loglistview.h"
#include "scripteddialogs.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QtTest>
#include <memory>

using namespace rill;

namespace {

// One of the two windows, shown and active as its program shows it; the client's address prompt
// is answered with 127.0.0.1. The server's two-second start never comes: time stands still.
struct ShownWindow
{
    explicit ShownWindow(const QString &program)
    {
        dialogs.answers = {QStringLiteral("127.0.0.1")};
        if (program == QLatin1String("rillsend")) {
            auto *client = new Form2(dialogs);
            top.reset(client);
            area = client->centralWidget();
        } else {
            top = std::make_unique<frmMain1>(dialogs);
            area = top.get();
        }
        top->show();
        top->activateWindow();
    }

    // The part of the client area that the window shows, in the area's coordinates.
    QRect shownArea() const { return area->rect() & area->visibleRegion().boundingRect(); }

    // Whether the whole of widget lies in the part of the window that is shown.
    bool whollyShown(const QWidget *widget) const
    {
        const QRect rect(widget->mapTo(area, QPoint(0, 0)), widget->size());
        return widget->isVisible() && shownArea().contains(rect);
    }

    // The window's own controls (named in its layout), without the parts Qt builds inside them.
    QList<QWidget *> controls() const
    {
        QList<QWidget *> found;
        for (QWidget *widget : area->findChildren<QWidget *>()) {
            if (!widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_"))
                && !widget->isWindow()) // a list's context menu, say
                found << widget;
        }
        return found;
    }

    VirtualClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<QWidget> top;
    QWidget *area = nullptr;
};

QString nameOf(const QWidget *widget)
{
    return widget ? widget->objectName() : QStringLiteral("(nothing)");
}

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tabVisitsOnlyShownControls_data();
    void tabVisitsOnlyShownControls();
    void windowsReadAsWindows_data();
    void windowsReadAsWindows();
    void controlsAreNamedByTheirLabels_data();
    void controlsAreNamedByTheirLabels();
    void namesTellControlsApart_data();
    void namesTellControlsApart();
    void helloBoxIsNamedByItsUnit();
    void listsReadAsListsOfRows_data();
    void listsReadAsListsOfRows();
};

void AccessibilityTest::tabVisitsOnlyShownControls_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<bool>("connected"); // the buttons enabled by a connection enabled
    QTest::addColumn<bool>("enlarged");  // the window made large enough to show every control

    QTest::newRow("rillsend Tab") << "rillsend" << true << false << false;
    QTest::newRow("rillsend Shift+Tab") << "rillsend" << false << false << false;
    QTest::newRow("rillsend connected Tab") << "rillsend" << true << true << false;
    QTest::newRow("rillsend connected Shift+Tab") << "rillsend" << false << true << false;
    QTest::newRow("rillhost Tab") << "rillhost" << true << false << false;
    QTest::newRow("rillhost Shift+Tab") << "rillhost" << false << false << false;
    QTest::newRow("rillhost enlarged Tab") << "rillhost" << true << false << true;
    QTest::newRow("rillhost enlarged Shift+Tab") << "rillhost" << false << false << true;
}

// Tab and Shift+Tab go round the controls in view, every one of them, and never to a control that
// lies outside the window: the focus never disappears.
void AccessibilityTest::tabVisitsOnlyShownControls()
{
    QFETCH(QString, program);
    QFETCH(bool, forward);
    QFETCH(bool, connected);
    QFETCH(bool, enlarged);
    ShownWindow shown(program);
    QVERIFY(QTest::qWaitForWindowActive(shown.top.get()));
    if (enlarged)
        shown.top->resize(shown.top->childrenRect().united(shown.top->rect()).size() + QSize(16, 16));
    if (connected) {
        for (const char *name : {"Command3", "btnSend"})
            control(shown.top.get(), name)->setEnabled(true);
    }

    QSet<QString> reachable; // what a user sees and can give the focus to
    // Tab reaches a group of option buttons through one of them, not each.
    const auto stop = [](const QWidget *widget) {
        const auto *option = qobject_cast<const QRadioButton *>(widget);
        return option && option->autoExclusive()
                ? QStringLiteral("options of ") + widget->parentWidget()->objectName()
                : widget->objectName();
    };
    for (QWidget *widget : shown.controls()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && shown.whollyShown(widget))
            reachable << stop(widget);
    }
    QVERIFY(reachable.size() > 5);
    if (enlarged)
        QVERIFY(reachable.contains(QStringLiteral("cmdAbout")));

    QWidget *first = control(shown.top.get(), program == QLatin1String("rillsend") ? "txtIP" : "txtListenPort");
    first->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), first);
    QSet<QString> visited{first->objectName()};
    QStringList path{first->objectName()};
    // Twice round, so a Tab stop out of view anywhere in the ring is met.
    for (int press = 0; press < 2 * int(shown.controls().size()); ++press) {
        QWidget *from = QApplication::focusWidget();
        QVERIFY2(from, qPrintable(path.join(" > ")));
        if (forward)
            QTest::keyClick(from, Qt::Key_Tab);
        else
            QTest::keyClick(from, Qt::Key_Backtab, Qt::ShiftModifier);
        QWidget *focus = QApplication::focusWidget();
        path << nameOf(focus);
        QVERIFY2(focus && focus != from, qPrintable(path.join(" > ")));
        QVERIFY2(shown.whollyShown(focus), qPrintable(path.join(" > ")));
        visited << stop(focus);
    }
    QCOMPARE(visited, reachable);
}

void AccessibilityTest::windowsReadAsWindows_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::newRow("rillsend") << "rillsend" << "Rillstone's TCP Client  ";
    QTest::newRow("rillhost") << "rillhost" << "Rillstone's UDP Server";
}

// A screen reader reads each window as a window named by its title, not as a bare area; the
// lists' context menus stay menus.
void AccessibilityTest::windowsReadAsWindows()
{
    QFETCH(QString, program);
    QFETCH(QString, title);
    ShownWindow shown(program);
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(shown.top.get());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), title);
    QMenu *menu = control<LogListView>(shown.top.get(), "List1")->contextMenu();
    QVERIFY(menu && menu->isWindow());
    QCOMPARE(QAccessible::queryAccessibleInterface(menu)->role(), QAccessible::PopupMenu);
}

void AccessibilityTest::controlsAreNamedByTheirLabels_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label"); // the label that stands for the control; empty: none

    const auto row = [](const char *program, const char *control, const QString &name,
                        const QString &label = QString()) {
        QTest::addRow("%s %s", program, control) << QString::fromLatin1(program)
                                                 << QString::fromLatin1(control) << name << label;
    };
    // Boxes and lists: the words of the label beside them, without its blanks and colon.
    row("rillsend", "txtIP", "Server's IP", "Label2");
    row("rillsend", "txtPort", "Port", "Label3");
    row("rillsend", "txtdata", "Input Data to Send", "Label4");
    row("rillsend", "List1", "From Server", "Label7");
    row("rillsend", "Text1", "Interval in Milliseconds", "Label6"); // not its frame's caption
    row("rillsend", "List2", "To Server", "Label5");
    // Three buttons read "Clear data": each name says what it empties.
    row("rillsend", "Command4", "Clear data to send");
    row("rillsend", "Command6", "Clear data from and to server");
    row("rillsend", "Command5", "Clear data from server");
    // The rest by their own captions.
    row("rillsend", "btnConnect", "Connect");
    row("rillsend", "Command3", "Send Data Once");
    row("rillsend", "Command7", "Clear All Data");
    row("rillsend", "btnSend", "Import text File");
    row("rillsend", "Command1", "Start Auto");
    row("rillsend", "Command2", "Stop Auto");
    row("rillsend", "Check1", "Enable Message Display");
    row("rillsend", "Check2", "Randomize Data");
    row("rillsend", "Frame1", "Auto Send Configuration");
    row("rillsend", "Frame2", "Message Counter");

    row("rillhost", "txtHostIP", "Host IP", "Label2");
    row("rillhost", "txtListenPort", "Port to listen on", "Label1");
    row("rillhost", "txtHostPort", "Host Port", "Label3");
    row("rillhost", "txtHello", "Auto Send interval in seconds", "lblHello");
    row("rillhost", "txtLocalPort", "Local port to connect from");
    row("rillhost", "txtSend", "Text to send");
    row("rillhost", "rtBox1", "Box");
    row("rillhost", "List2", "Received data");
    row("rillhost", "List1", "Status");
    row("rillhost", "chkLocalPort", "Specify Local Port");
    row("rillhost", "Frame1", "Send text to");
    // Not "Host IP" and "Local Port" alone, which would read as the boxes.
    row("rillhost", "optSend_0", "Send text to Host IP");
    row("rillhost", "optSend_1", "Send text to Local Port");
    row("rillhost", "Frame2", "Hello generator");
    row("rillhost", "cmdListen", "Start");
    row("rillhost", "cmdListenClose", "Stop");
    row("rillhost", "cmdSend", "Send");
    row("rillhost", "cmdSendCR", "Clear Box");
    row("rillhost", "cmdConnect", "Connect");
    row("rillhost", "cmdDisconnect", "Disconnect");
    row("rillhost", "cmdAbout", "About");
    row("rillhost", "framProtocol", "Protocol");
    row("rillhost", "optTCP", "TCP");
    row("rillhost", "optUDP", "UDP");
    row("rillhost", "chkHello", "Auto Send");
    row("rillhost", "optHello_0", "Timer");
    row("rillhost", "optHello_1", "Burst Pkts");
}

// What a screen reader says for each control, and the label it gives as the control's own.
void AccessibilityTest::controlsAreNamedByTheirLabels()
{
    QFETCH(QString, program);
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, label);
    ShownWindow shown(program);
    QWidget *widget = ::control(shown.top.get(), qPrintable(control));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QStringList labels;
    for (const auto &[labelIface, relation] : iface->relations(QAccessible::Label)) {
        if (auto *labelWidget = qobject_cast<QLabel *>(labelIface->object()))
            labels << labelWidget->objectName();
    }
    QCOMPARE(labels, label.isEmpty() ? QStringList() : QStringList{label});
}

void AccessibilityTest::namesTellControlsApart_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("rillsend") << "rillsend";
    QTest::newRow("rillhost") << "rillhost";
}

// Every control a user works with (all but labels and frames) has a name, and no two the same:
// "Clear data" three times tells a screen reader's user nothing.
void AccessibilityTest::namesTellControlsApart()
{
    QFETCH(QString, program);
    ShownWindow shown(program);
    QHash<QString, QString> owners; // name, folded -> control
    for (QWidget *widget : shown.controls()) {
        if (qobject_cast<QLabel *>(widget) || qobject_cast<QGroupBox *>(widget))
            continue;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(iface);
        const QString name = iface->text(QAccessible::Name).simplified();
        QVERIFY2(!name.isEmpty(), qPrintable(widget->objectName()));
        const QString folded = name.toCaseFolded();
        QVERIFY2(!owners.contains(folded),
                 qPrintable(QStringLiteral("%1 and %2 are both \"%3\"")
                                    .arg(owners.value(folded), widget->objectName(), name)));
        owners.insert(folded, widget->objectName());
    }
    QVERIFY(owners.size() > 10);
}

// The Hello box's unit changes with the mode chosen, and its name with it.
void AccessibilityTest::helloBoxIsNamedByItsUnit()
{
    ShownWindow shown(QStringLiteral("rillhost"));
    QWidget *window = shown.top.get();
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(control(window, "txtHello"));
    click(window, "chkHello");
    click(window, "optHello_1");
    QCOMPARE(control<QLabel>(window, "lblHello")->text(), QStringLiteral("#Pkt "));
    QCOMPARE(box->text(QAccessible::Name), QStringLiteral("Auto Send packet count"));
    click(window, "optHello_0");
    QCOMPARE(control<QLabel>(window, "lblHello")->text(), QStringLiteral("Sec "));
    QCOMPARE(box->text(QAccessible::Name), QStringLiteral("Auto Send interval in seconds"));
}

void AccessibilityTest::listsReadAsListsOfRows_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("name");
    QTest::newRow("rillsend received") << "rillsend" << "List1" << "From Server";
    QTest::newRow("rillsend sent") << "rillsend" << "List2" << "To Server";
    QTest::newRow("rillhost status") << "rillhost" << "List1" << "Status";
    QTest::newRow("rillhost received") << "rillhost" << "List2" << "Received data";
}

// Each list of the windows is a list to a screen reader: its name, its row count, and the rows in
// view as list items with the text they show.
void AccessibilityTest::listsReadAsListsOfRows()
{
    QFETCH(QString, program);
    QFETCH(QString, list);
    QFETCH(QString, name);
    ShownWindow shown(program);
    auto *view = control<LogListView>(shown.top.get(), qPrintable(list));
    auto *model = qobject_cast<ByteListModel *>(view->model());
    QVERIFY(model);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::List);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QAccessibleTableInterface *table = iface->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(iface->childCount(), 0);

    const int rows = 200;
    for (int i = 0; i < rows; ++i)
        model->addItem(QByteArray("item ") + QByteArray::number(i) + (i % 2 ? "\r\n" : "\t"));
    model->flush();
    for (const bool atEnd : {false, true}) {
        if (atEnd)
            view->scrollToBottom();
        else
            view->scrollToTop();
        QCOMPARE(table->rowCount(), rows);
        const int first = view->firstVisibleRow();
        QCOMPARE(first == 0, !atEnd);
        QVERIFY(iface->childCount() >= 1);
        QCOMPARE(iface->childCount(), qMin(view->visibleRows(), rows - first));
        for (int i = 0; i < iface->childCount(); ++i) {
            QAccessibleInterface *row = iface->child(i);
            QVERIFY(row);
            QCOMPARE(row->role(), QAccessible::ListItem);
            const QString shownText = model->index(first + i).data(Qt::DisplayRole).toString();
            QVERIFY(shownText.startsWith(QStringLiteral("item %1").arg(first + i)));
            QCOMPARE(row->text(QAccessible::Name), shownText);
        }
    }
    model->clear();
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(iface->childCount(), 0);
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
