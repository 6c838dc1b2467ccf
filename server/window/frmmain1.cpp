#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "bytelistmodel.h"
#include "clienttablemodel.h"
#include "clock.h"
#include "dialogs.h"
#include "helloburst.h"
#include "loglistview.h"
#include "hellogenerator.h"
#include "hellolines.h"
#include "numbers.h"
#include "peerdelegate.h"
#include "periodictimer.h"
#include "propertybag.h"
#include "runtimeerror.h"
#include "servericon.h"
#include "sharedaccesskeys.h"
#include "singlebytevalidator.h"
#include "skin.h"
#include "statisticswindow.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "trafficsampler.h"
#include "utimerctl.h"
#include "tabstopsinview.h"
#include "windowaccessible.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QShortcut>
#include <QTableView>
#include <QTimer>

namespace rill {

const QString frmMain1::DefaultTitle = QStringLiteral("Rillstone UDP Server");
const QString frmMain1::ErrorSource = QStringLiteral("rillhost");

frmMain1::frmMain1(Dialogs &dialogs, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::frmMain1>()),
      m_dialogs(dialogs),
      m_session(new ServerSession(this)),
      m_utimerCTL1(new utimerCTL(dialogs, DefaultTitle, this)),
      m_list1(new ByteListModel(this)),
      m_list2(new ByteListModel(this)),
      m_sampler(new TrafficSampler([this] { return m_session->figures(); }, this))
{
    installWindowAccessibility(staticMetaObject); // a window, not a filler, to screen readers
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(serverIcon());
    optSend = {ui->optSend_0, ui->optSend_1};
    optHello = {ui->optHello_0, ui->optHello_1};
    new SharedAccessKeys(this); // Alt+S: Start or Send, whichever can be pressed
    // Only characters that go out as one byte each, so what the box shows is what is sent.
    ui->txtSend->setValidator(new SingleByteValidator(ui->txtSend));
    ui->List1->setModel(m_list1);
    ui->List2->setModel(m_list2);
    for (LogListView *list : {ui->List1, ui->List2})
        list->setDialogs(&dialogs); // the lists' boxes are the window's

    // The session's lines and arrivals feed the lists; its refusals and errors are boxes.
    // Lines the server writes itself are of the source "status"; arrivals keep theirs.
    connect(m_session, &ServerSession::statusLine, this,
            [this](const QString &line) { addStatusLine(*m_list1, line); });
    connect(m_session, &ServerSession::setupLine, this,
            [this](const QString &line) { addStatusLine(*m_list2, line); });
    connect(m_session, &ServerSession::arrival, m_list2,
            qOverload<const QByteArray &, const ItemSource &, qint64>(&ByteListModel::addItem));
    // Loss is never silent: the system's drops are said in the status list.
    connect(m_session, &ServerSession::datagramsDropped, this,
            [this](qint64, qint64, const QString &warning) { addStatusLine(*m_list1, warning); });
    connect(m_session, &ServerSession::warning, this,
            [this](const QString &warning) { addStatusLine(*m_list1, warning); });
    connect(m_session, &ServerSession::refused, this, &frmMain1::showRefusal);
    connect(m_session, &ServerSession::errorRaised, this, &frmMain1::ShowErrorReport);
    m_session->setHelloSender([this](const QString &line) { return sendHelloLine(line); },
                              [this] { return plainSendTarget(); });

    connect(ui->cmdListen, &QPushButton::clicked, this, &frmMain1::startListening);
    connect(ui->cmdListenClose, &QPushButton::clicked, this, &frmMain1::stopListening);

    connect(ui->cmdConnect, &QPushButton::clicked, this, &frmMain1::connectOut);
    connect(ui->cmdDisconnect, &QPushButton::clicked, this, &frmMain1::disconnectOut);
    connect(ui->chkLocalPort, &QCheckBox::clicked, this, &frmMain1::localPortOption);

    connect(ui->cmdSend, &QPushButton::clicked, this, &frmMain1::Send);
    connect(ui->txtSend, &QLineEdit::returnPressed, this, [this] {
        Send();
        ui->txtSend->clear();
    });
    connect(ui->cmdSendCR, &QPushButton::clicked, this, &frmMain1::clearBox);
    connect(ui->chkHello, &QCheckBox::clicked, this, &frmMain1::autoSendSwitch);
    for (QRadioButton *option : optHello)
        connect(option, &QRadioButton::clicked, this, &frmMain1::helloModeChosen);
    // The generator's mode follows the option however it changes (click, arrow keys).
    connect(ui->optHello_0, &QRadioButton::toggled, this,
            [this](bool timer) { m_session->hello().setTimerMode(timer); });
    m_session->hello().setTimerMode(timerModeSelected());

    // Statistics: Ctrl+I and the lists' menus open them; a Clear of a list starts the counts
    // since Clear again.
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this, this, &frmMain1::showStatistics);
    for (LogListView *list : {ui->List1, ui->List2}) {
        connect(list, &LogListView::statisticsRequested, this, &frmMain1::showStatistics);
        connect(list->clearAction(), &QAction::triggered, this, &frmMain1::listCleared);
    }

    // Echo: one checkable entry in both lists' menus, beside Statistics…
    m_echoAction = new QAction(QStringLiteral("&Echo arrivals"), this);
    m_echoAction->setObjectName(QStringLiteral("echoAction"));
    m_echoAction->setCheckable(true);
    connect(m_echoAction, &QAction::toggled, m_session, &ServerSession::setEchoing);
    for (LogListView *list : {ui->List1, ui->List2}) {
        list->contextMenu()->insertAction(list->statisticsAction(), m_echoAction);
        list->contextMenu()->insertSeparator(list->statisticsAction());
    }

    // The one-shot start of the listener, about 2 seconds from now.
    connect(m_utimerCTL1, &utimerCTL::Timer, this, &frmMain1::startListening);
    m_utimerCTL1->ReadProperties(PropertyBag{{QStringLiteral("TimerMode"), 1},
                                             {QStringLiteral("Interval"), 2000}});
    load();
}

// The statistics window reads the session (its figures, the client table): it goes first, as
// children go in the order they were made and the session was made before it.
frmMain1::~frmMain1()
{
    delete m_statistics;
}

PeriodicTimer &frmMain1::Timer1() const
{
    return m_session->hello().timer();
}

HelloBurst &frmMain1::helloBurst() const
{
    return m_session->hello().burst();
}

quint64 frmMain1::helloTicksSkipped() const
{
    return m_session->hello().ticksSkipped();
}

void frmMain1::applyPresets(const ServerWindowPresets &presets)
{
    m_echoAction->setChecked(presets.echo);
    if (presets.outboundHost) {
        ui->txtHostIP->setText(*presets.outboundHost);
        ui->txtHostPort->setText(QString::number(presets.outboundPort));
    }
    if (presets.localPort) {
        ui->chkLocalPort->setChecked(true);
        localPortOption(true);
        ui->txtLocalPort->setText(QString::number(*presets.localPort));
    }
    if (presets.listenProtocol) {
        (*presets.listenProtocol == ServerSession::Protocol::Tcp ? ui->optTCP : ui->optUDP)->setChecked(true);
        ui->txtListenPort->setText(QString::number(presets.listenPort));
        m_utimerCTL1->setEnabled(false);
        QTimer::singleShot(0, this, &frmMain1::startListening);
    }
}

void frmMain1::load()
{
    applySkin(this);
    ui->txtHostIP->setText(SocketControl::LocalIP());
    ui->optUDP->setChecked(true);
    m_blnFirstHello = true;
}

void frmMain1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window becomes the program's active window once, right after start-up: it is the
    // program's only window, and neither coming back from its own message boxes nor from
    // another application makes it so again (a port box emptied later stays empty).
    if (!m_shown) {
        m_shown = true;
        QTimer::singleShot(0, this, &frmMain1::becomeActive);
    }
}

void frmMain1::becomeActive()
{
    if (ui->txtListenPort->text().isEmpty())
        ui->txtListenPort->setText(QStringLiteral("1025"));
}

// At the window's first size most controls lie beyond its edges: Tab passes over them until the
// window is enlarged to show them.
bool frmMain1::focusNextPrevChild(bool next)
{
    return focusNextPrevChildInView(this, next,
                                    [this](bool forward) { return QWidget::focusNextPrevChild(forward); });
}

void frmMain1::closeEvent(QCloseEvent *event)
{
    m_session->closeAll();
    QWidget::closeEvent(event);
}

QString frmMain1::errorReportText(const RuntimeError &error)
{
    const QChar cr(u'\r');
    return QStringLiteral("ERROR ENCOUNTERED:") + cr
            + QStringLiteral("Error Number: ") + signedNumberText(error.number) + cr
            + QStringLiteral("Error Description: ") + error.description + cr
            + QStringLiteral("Error Source: ") + error.source + cr;
}

void frmMain1::ShowErrorReport(const RuntimeError &error)
{
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("ERROR!"), errorReportText(error));
}

void frmMain1::addStatusLine(ByteListModel &list, const QString &line)
{
    list.addItem(line.toLatin1(), ItemSource::fromPeer(ItemSource::Kind::Status, {}, 0), Clock::current().wallMicroseconds());
}

void frmMain1::showStatistics()
{
    if (!m_statistics) {
        m_statistics = new StatisticsWindow(QStringLiteral("rillhost"), *m_sampler, this);
        m_statistics->setWindowIcon(windowIcon());
        m_statistics->setWords([this] {
            StatisticsWindow::Words words;
            words.datagramsNext = m_session->clients().protocol() == ServerSession::Protocol::Udp;
            return words;
        });
        m_clientTable = new ClientTableModel(m_session->clientRecords(), m_statistics);
        m_statistics->setTable(m_clientTable);
        QTableView *table = m_statistics->table();
        table->setItemDelegateForColumn(ClientTableModel::Peer, new PeerDelegate(table));
        connect(m_statistics, &StatisticsWindow::refreshed, m_clientTable, &ClientTableModel::refresh);
        connect(m_statistics, &StatisticsWindow::clearRequested, m_session, &ServerSession::clearClosedClients);
    }
    m_statistics->open();
}

void frmMain1::listCleared()
{
    m_sampler->markCleared();
    m_session->clearClosedClients();
}

void frmMain1::showRefusal(const QString &text)
{
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("ERROR"), text);
}

ServerSession::Protocol frmMain1::protocol() const
{
    return ui->optTCP->isChecked() ? ServerSession::Protocol::Tcp : ServerSession::Protocol::Udp;
}

// The port checks shared by the listener and the outbound connection: refuses an empty text,
// a text that is not a number, and a number outside 1 to 65535 (selecting the text).
bool frmMain1::checkPortBox(QLineEdit *box)
{
    const QString refusal = ServerSession::portTextRefusal(box->text());
    if (refusal.isNull())
        return true;
    showRefusal(refusal);
    if (!box->text().isEmpty())
        box->setSelection(0, int(box->text().size()));
    return false;
}

// --- Listener ---------------------------------------------------------------------------------

void frmMain1::startListening()
{
    ui->cmdListen->setEnabled(false);
    if (!checkPortBox(ui->txtListenPort)) {
        ui->cmdListen->setEnabled(true);
        return;
    }
    switch (m_session->startListening(protocol(), ui->txtListenPort->text())) {
    case ServerSession::StartOutcome::Listening:
        return; // Start stays disabled until Stop
    case ServerSession::StartOutcome::PortInUse:
        ui->txtListenPort->clear();
        break;
    case ServerSession::StartOutcome::NotOpened:
        break; // Start can be clicked again
    }
    ui->cmdListen->setEnabled(true);
}

void frmMain1::stopListening()
{
    ui->cmdListen->setEnabled(true);
    m_session->stopListening();
    ui->lblListen->clear();
}

// --- Outbound connection ----------------------------------------------------------------------

void frmMain1::connectOut()
{
    // A host text that is no host is refused first, as the port texts are; an IPv6 address in
    // brackets with its port ([::1]:8088) makes the port box's text unneeded.
    const QString hostRefusal = ServerSession::hostTextRefusal(ui->txtHostIP->text());
    if (!hostRefusal.isNull()) {
        showRefusal(hostRefusal);
        ui->txtHostIP->setSelection(0, int(ui->txtHostIP->text().size()));
        return;
    }
    if (!ServerSession::hostCarriesPort(ui->txtHostIP->text()) && !checkPortBox(ui->txtHostPort))
        return;
    if (ui->chkLocalPort->isChecked() && !checkPortBox(ui->txtLocalPort))
        return;
    if (ui->chkHello->isChecked()) {
        const QString seconds = ui->txtHello->text();
        if (!isNumeric(seconds)) {
            showRefusal(QStringLiteral("Seconds must be a number"));
            return;
        }
        if (leadingNumber(seconds) < 1) {
            showRefusal(QStringLiteral("Seconds must be a positive number"));
            return;
        }
    }
    ui->rtBox1->clear();
    ServerSession::OutboundSettings settings;
    settings.host = ui->txtHostIP->text();
    settings.portText = ui->txtHostPort->text();
    settings.useLocalPort = ui->chkLocalPort->isChecked();
    settings.localPortText = ui->txtLocalPort->text();
    m_session->connectOut(protocol(), settings);
    if (ui->chkHello->isChecked())
        startHelloGenerator();
}

void frmMain1::disconnectOut()
{
    m_session->disconnectOut();
}

void frmMain1::localPortOption(bool ticked)
{
    ui->txtLocalPort->setEnabled(ticked);
    if (!ticked)
        ui->txtLocalPort->clear();
}

// --- Sending ----------------------------------------------------------------------------------

void frmMain1::Send()
{
    const QByteArray data = (ui->txtSend->text() + QStringLiteral("\r\n")).toLatin1();
    ui->txtSend->clear();
    // While Send runs (a box of it may be open), a Hello tick is skipped rather than stacking
    // another Send.
    HelloGenerator::SendScope sending(m_session->hello());
    m_lastSendTarget = nullptr;

    if (optSend[0]->isChecked()) {
        m_lastSendTarget = m_session->sendOutbound(data);
        return;
    }
    if (protocol() == ServerSession::Protocol::Udp) {
        m_lastSendTarget = m_session->sendOnListener(data);
        return;
    }
    const int highest = m_session->intConnCount(); // every client number in use is at most this
    qint16 client = 1;
    if (highest > 1) {
        const QString answer = m_dialogs.input(
                QStringLiteral("Send message to which client:") + QStringLiteral("1 to ")
                        + signedNumberText(highest),
                QStringLiteral("Send To...?"), QStringLiteral("1"));
        // The error handler: a type mismatch (an empty answer, a word) ends Send silently; any
        // other error (a number beyond 16 bits) is reported and Send goes on with client 0.
        client = 0;
        bool ended = false;
        runStep([&] { client = toInt16(numberValue(answer, ErrorSource), ErrorSource); },
                [&](const RuntimeError &error) {
                    if (error.number == ErrorNumber::TypeMismatch) {
                        ended = true;
                        return false;
                    }
                    ShowErrorReport(error);
                    return true;
                });
        if (ended)
            return;
    }
    // The session checks the number against the highest index read again: a client accepted
    // while the input box was open counts.
    m_lastSendTarget = m_session->sendToClient(client, data);
}

SocketControl *frmMain1::plainSendTarget() const
{
    if (optSend[0]->isChecked())
        return &sckRemote();
    if (protocol() == ServerSession::Protocol::Udp)
        return &sckLocal()[0];
    // With more clients, Send asks which; a client that is gone has no socket.
    return m_session->intConnCount() == 1 ? m_session->clients().client(1) : nullptr;
}

void frmMain1::clearBox()
{
    runStep([this] { ui->rtBox1->clear(); }, [this](const RuntimeError &error) {
        ShowErrorReport(error);
        return true;
    });
}

// --- Hello generator --------------------------------------------------------------------------

bool frmMain1::timerModeSelected() const
{
    return optHello[0]->isChecked();
}

void frmMain1::autoSendSwitch(bool ticked)
{
    ui->txtHello->setEnabled(ticked);
    if (ticked) {
        if (m_blnFirstHello) {
            ui->txtHello->setText(QStringLiteral("3"));
            m_blnFirstHello = false;
        }
        ui->txtSend->setEnabled(false);
        ui->cmdSend->setEnabled(false);
        if (timerModeSelected())
            Timer1().setEnabled(true); // ticks only once a Connect has given it a period
    } else {
        ui->txtSend->setEnabled(true);
        ui->cmdSend->setEnabled(true);
        m_session->hello().stop();
    }
    for (QRadioButton *option : optHello)
        option->setEnabled(ticked);
}

void frmMain1::helloModeChosen()
{
    const bool timer = timerModeSelected();
    ui->lblHello->setText(timer ? QStringLiteral("Sec ") : QStringLiteral("#Pkt "));
    // What the label's unit says, in words a screen reader can speak.
    ui->txtHello->setAccessibleName(timer ? QStringLiteral("Auto Send interval in seconds")
                                          : QStringLiteral("Auto Send packet count"));
}

void frmMain1::startHelloGenerator()
{
    HelloGenerator &hello = m_session->hello();
    if (timerModeSelected()) {
        hello.startTimer(leadingNumber(ui->txtHello->text()));
        return;
    }
    double count = 0;
    skipOnError([&] { count = numberValue(ui->txtHello->text(), ErrorSource); });
    hello.startBurst(count);
}

// A Hello line goes out as a typed one: through the send box and Send.
SocketControl *frmMain1::sendHelloLine(const QString &line)
{
    ui->txtSend->setText(line);
    Send();
    return m_lastSendTarget;
}

} // namespace rill
