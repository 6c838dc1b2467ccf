// The server window by keyboard: access keys, Tab through the rich text box, and a send box that
// takes only what goes out as one byte per character.

#include "frmmain1.h"
#include "scripteddialogs.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QUdpSocket>
#include <QtTest>

using namespace rill;

class ServerKeysTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void accessKeys_data();
    void accessKeys();
    void tabLeavesTheRichTextBox();
    void sendBoxTakesOneByteCharacters_data();
    void sendBoxTakesOneByteCharacters();

private:
    QWidget *w() { return window.get(); }

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<frmMain1> window;
};

void ServerKeysTest::init()
{
    clock = std::make_unique<VirtualClock>();
    dialogs = std::make_unique<ScriptedDialogs>();
    window = std::make_unique<frmMain1>(*dialogs);
    window->show();
    window->activateWindow(); // access keys work in the active window
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Start listens on a port of its own, never on the default one.
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress::Any, 0));
    control<QLineEdit>(w(), "txtListenPort")->setText(QString::number(probe.localPort()));
}

void ServerKeysTest::cleanup()
{
    window.reset();
    dialogs.reset();
    clock.reset();
}

void ServerKeysTest::accessKeys_data()
{
    QTest::addColumn<QString>("situation"); // "first area", "enlarged", "listening", "auto send"
    QTest::addColumn<int>("letter");
    QTest::addColumn<QString>("clicked");   // the button the key presses; empty: none
    QTest::addColumn<QString>("focus");     // where the focus is afterwards

    // A key that presses a button leaves the focus where it was.
    QTest::newRow("Alt+P stops") << "first area" << int(Qt::Key_P) << "cmdListenClose" << "txtHostIP";
    QTest::newRow("Alt+A is About") << "first area" << int(Qt::Key_A) << "cmdAbout" << "txtHostIP";
    // Send lies outside the first area, so Alt+S is Start's.
    QTest::newRow("Alt+S starts") << "first area" << int(Qt::Key_S) << "cmdListen" << "txtHostIP";
    // Start is disabled while the server listens.
    QTest::newRow("Alt+S sends while listening") << "listening" << int(Qt::Key_S) << "cmdSend" << "txtHostIP";
    // Auto Send disables Send.
    QTest::newRow("Alt+S starts with Auto Send on") << "auto send" << int(Qt::Key_S) << "cmdListen" << "txtHostIP";
    // Both can be pressed: the key moves the focus to the first, pressing nothing.
    QTest::newRow("Alt+S with both usable") << "enlarged" << int(Qt::Key_S) << "" << "cmdListen";
}

void ServerKeysTest::accessKeys()
{
    QFETCH(QString, situation);
    QFETCH(int, letter);
    QFETCH(QString, clicked);
    QFETCH(QString, focus);
    if (situation != "first area")
        window->resize(window->childrenRect().bottomRight().x() + 8,
                       window->childrenRect().bottomRight().y() + 8);
    if (situation == "listening") {
        click(w(), "cmdListen");
        QVERIFY(!control(w(), "cmdListen")->isEnabled());
    } else if (situation == "auto send") {
        click(w(), "chkHello");
        QVERIFY(!control(w(), "cmdSend")->isEnabled());
    }
    control(w(), "txtHostIP")->setFocus();

    QStringList pressed;
    for (auto *button : w()->findChildren<QPushButton *>())
        connect(button, &QPushButton::clicked, this, [&pressed, button] { pressed << button->objectName(); });
    QTest::keyClick(w(), Qt::Key(letter), Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    if (clicked.isEmpty()) {
        for (auto *button : w()->findChildren<QPushButton *>())
            QVERIFY2(!button->isDown(), qPrintable(button->objectName())); // no click under way
        QVERIFY(pressed.isEmpty());
        QTest::keyClick(w(), Qt::Key(letter), Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("cmdSend"));
    } else {
        QTRY_COMPARE(pressed, QStringList{clicked});
    }
    QVERIFY(dialogs->shown.isEmpty() || clicked == "cmdSend"); // Send without a target says so
}

// Tab moves on from the rich text box, as from every other box, and types nothing into it.
void ServerKeysTest::tabLeavesTheRichTextBox()
{
    window->resize(window->childrenRect().bottomRight().x() + 8,
                   window->childrenRect().bottomRight().y() + 8);
    auto *box = control<QTextEdit>(w(), "rtBox1");
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), control(w(), "cmdAbout"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), control(w(), "cmdSendCR"));
    QCOMPARE(box->toPlainText(), QString());
}

void ServerKeysTest::sendBoxTakesOneByteCharacters_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::newRow("typed Latin-1") << QStringLiteral("café ±½ ÿ") << QString() << QStringLiteral("café ±½ ÿ");
    QTest::newRow("typed beyond Latin-1") << QStringLiteral("a€b→cĀ") << QString() << QStringLiteral("abc");
    QTest::newRow("pasted Latin-1") << QStringLiteral("x") << QStringLiteral("naïve\tØ") << QStringLiteral("xnaïve\tØ");
    // What has no byte of its own, or would not show as it goes out, is left out of a paste.
    QTest::newRow("pasted beyond Latin-1") << QStringLiteral("x") << QStringLiteral("1 € = 1.1 $")
                                           << QStringLiteral("x1  = 1.1 $");
    QTest::newRow("pasted lines") << QStringLiteral("x") << QStringLiteral("line1\r\nline2\x85")
                                  << QStringLiteral("xline1line2");
}

void ServerKeysTest::sendBoxTakesOneByteCharacters()
{
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    auto *box = control<QLineEdit>(w(), "txtSend");
    box->setFocus();
    for (const QChar character : typed) // as a keyboard layout that has the character types it
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key(character.toUpper().unicode()), QString(character),
                            Qt::NoModifier);
    if (!pasted.isEmpty()) {
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    }
    QCOMPARE(box->text(), shown);
}

QTEST_MAIN(ServerKeysTest)
#include "tst_serverkeys.moc"
