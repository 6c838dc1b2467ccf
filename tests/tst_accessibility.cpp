// The client's and the server's windows for users of the keyboard and of screen readers: Tab
// visits only controls that can be seen.

#include "form2.h"
#include "frmmain1.h"
#include "scripteddialogs.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QApplication>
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
            if (!widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_")))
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
};

void AccessibilityTest::tabVisitsOnlyShownControls_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<bool>("connected"); // the buttons enabled by a connection enabled

    QTest::newRow("rillsend Tab") << "rillsend" << true << false;
    QTest::newRow("rillsend Shift+Tab") << "rillsend" << false << false;
    QTest::newRow("rillsend connected Tab") << "rillsend" << true << true;
    QTest::newRow("rillsend connected Shift+Tab") << "rillsend" << false << true;
}

// Tab and Shift+Tab go round the controls in view, every one of them, and never to a control that
// lies outside the window: the focus never disappears.
void AccessibilityTest::tabVisitsOnlyShownControls()
{
    QFETCH(QString, program);
    QFETCH(bool, forward);
    QFETCH(bool, connected);
    ShownWindow shown(program);
    QVERIFY(QTest::qWaitForWindowActive(shown.top.get()));
    if (connected) {
        for (const char *name : {"Command3", "btnSend"})
            control(shown.top.get(), name)->setEnabled(true);
    }

    QSet<QString> reachable; // what a user sees and can give the focus to
    for (QWidget *widget : shown.controls()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && shown.whollyShown(widget))
            reachable << widget->objectName();
    }
    QVERIFY(reachable.size() > 5);

    QWidget *first = control(shown.top.get(), "txtIP");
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
        visited << focus->objectName();
    }
    QCOMPARE(visited, reachable);
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
