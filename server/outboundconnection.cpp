// The server's own outbound connection on sckRemote: Connect, Disconnect, arrivals.
#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "bytelistmodel.h"
#include "helloburst.h"
#include "numbers.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "waits.h"

namespace rill {
namespace {

// Appended to the log lines that name a target, so each such entry ends its own line.
const QString CrLf = QStringLiteral("\r\n");

// "<host> Port <port>" with the port in the signed number form.
QString hostAndPort(const QString &host, const QString &portText)
{
    QString port;
    // Should the port text fail to convert, port stays empty and the line still names the host.
    skipOnError([&] { port = signedNumberText(numberValue(portText)); });
    return host + QStringLiteral(" Port ") + port;
}

} // namespace

// Every check comes before anything is touched. A bad remote port, a bad local port while its box
// is ticked, or Hello seconds that are not numeric or below 1 (for example "0") returns with a
// refusal, leaving the current connection, the box and any burst as they were.
void frmMain1::connectOut()
{
    if (!checkPortBox(ui->txtHostPort))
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
    m_burst->stop(); // the connection that a burst was feeding closes now
    if (tcpSelected())
        ConnectTCP();
    else
        ConnectUDP();
    // The Hello generator starts only after the connect attempt has finished.
    if (ui->chkHello->isChecked())
        startHelloGenerator();
}

// The socket is closed before it is reconfigured, because every property is set on the same
// m_sckRemote that may still hold the previous connection. The local port is set only while its
// box is ticked.
void frmMain1::ConnectTCP()
{
    SocketControl &socket = *m_sckRemote;
    skipOnError([&] { socket.Close(); });
    if (ui->chkLocalPort->isChecked())
        skipOnError([&] { socket.setLocalPort(textToInt32(ui->txtLocalPort->text(), ErrorSource)); });
    skipOnError([&] { socket.setProtocol(SocketControl::ProtocolTcp); });
    socket.setRemoteHost(ui->txtHostIP->text());
    skipOnError([&] { socket.setRemotePort(textToInt32(ui->txtHostPort->text(), ErrorSource)); });
    skipOnError([&] { socket.Connect(); });
    m_list1->addItem(QStringLiteral("Connecting to ")
                     + hostAndPort(ui->txtHostIP->text(), ui->txtHostPort->text()) + CrLf);
    // This blocks until the socket leaves Connecting; any state other than Connected afterwards is
    // logged as a failure.
    waitWhile([&] { return socket.State() == SocketControl::StateConnecting; });
    if (socket.State() == SocketControl::StateConnected)
        m_list1->addItem(QStringLiteral("Server is now Connected"));
    else
        m_list1->addItem(QStringLiteral("Warning! Server could not Connect!")
                         + QStringLiteral(" Host or Port is not available."));
}

// UDP has no handshake, so the outcome logged to list 2 rests on whether Bind succeeds rather than
// on the socket's state.
void frmMain1::ConnectUDP()
{
    SocketControl &socket = *m_sckRemote;
    skipOnError([&] { socket.Close(); });
    skipOnError([&] { socket.setProtocol(SocketControl::ProtocolUdp); });
    socket.setRemoteHost(ui->txtHostIP->text());
    skipOnError([&] { socket.setRemotePort(textToInt32(ui->txtHostPort->text(), ErrorSource)); });
    // The line tells what became of the bind: a socket that could not be bound sends nothing.
    RuntimeError failure;
    auto bind = [&] {
        if (ui->chkLocalPort->isChecked())
            socket.Bind(ui->txtLocalPort->text());
        else
            socket.Bind();
    };
    // bound is true only when Bind ran without error. The handler keeps the error so that its
    // description can go into the warning line.
    const bool bound = runStep(bind, [&](const RuntimeError &error) {
        failure = error;
        return false;
    });
    const QString target = hostAndPort(ui->txtHostIP->text(), ui->txtHostPort->text());
    if (bound)
        m_list2->addItem(QStringLiteral("UDP Connection to ") + target + CrLf);
    else
        m_list2->addItem(QStringLiteral("Warning! UDP Connection to ") + target
                         + QStringLiteral(" failed: ") + failure.description + CrLf);
}

void frmMain1::disconnectOut()
{
    // The Hello timer and the burst are stopped before the close, so that neither keeps feeding a
    // socket that is going away.
    m_timer1->setEnabled(false);
    m_burst->stop();
    skipOnError([this] { m_sckRemote->Close(); });
    m_list1->addItem(QStringLiteral("Closing connection is in process") + CrLf);
    // This waits for the socket to reach Closed from whatever state it was in.
    waitWhile([this] { return m_sckRemote->State() != SocketControl::StateClosed; });
    m_list1->addItem(QStringLiteral("Connection is now closed") + CrLf);
}

void frmMain1::localPortOption(bool ticked)
{
    ui->txtLocalPort->setEnabled(ticked);
    // Unticking also empties the box, so a later tick starts blank; connectOut checks the box only
    // while it is ticked.
    if (!ticked)
        ui->txtLocalPort->clear();
}

void frmMain1::receiveOnRemote()
{
    QByteArray data;
    skipOnError([this, &data] { m_sckRemote->GetData(data); });
    // Whatever GetData placed in data is added to list 2, the list where the UDP status lines also
    // go.
    m_list2->addItem(data);
}

} // namespace rill
