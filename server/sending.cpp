// The server's send operation, the send box's Enter key and Clear Box.
#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "dialogs.h"
#include "numbers.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

#include <QScopedValueRollback>

namespace rill {
namespace {

// Sending needs a socket in one of the states 1 to 7.
bool canSend(const SocketControl &socket)
{
    return socket.State() > SocketControl::StateClosed && socket.State() < SocketControl::StateClosing;
}

} // namespace

void frmMain1::Send()
{
    const QByteArray data = (ui->txtSend->text() + QStringLiteral("\r\n")).toLatin1();
    ui->txtSend->clear();
    QScopedValueRollback sending(m_sending, true);

    // The error handler: a type mismatch ends Send silently, any other error is reported and
    // Send goes on with its next step.
    bool ended = false;
    auto onError = [&](const RuntimeError &error) {
        if (error.number == ErrorNumber::TypeMismatch) {
            ended = true;
            return false;
        }
        ShowErrorReport(error);
        return true;
    };

    auto sendOn = [&](SocketControl &socket) {
        runStep([&] {
            socket.SendData(data);
            m_lastSendTarget = &socket;
        }, onError);
    };

    if (optSend[0]->isChecked()) {
        if (canSend(*m_sckRemote))
            sendOn(*m_sckRemote);
        else
            showRefusal(QStringLiteral("Port not open"));
        return;
    }
    if (!tcpSelected()) {
        sendOn((*m_sckLocal)[0]);
        return;
    }

    const int highest = m_sckLocal->upperBound();
    qint16 client = 0;
    if (highest > 1) {
        const QString answer = m_dialogs.input(
                QStringLiteral("Send message to which client:") + QStringLiteral("1 to ")
                        + signedNumberText(highest),
                QStringLiteral("Send To...?"), QStringLiteral("1"));
        runStep([&] { client = toInt16(numberValue(answer, ErrorSource), ErrorSource); }, onError);
        if (ended)
            return;
    } else {
        client = 1;
    }
    // A client accepted while the input box was open counts.
    if (client > m_sckLocal->upperBound() || client < 1) {
        showRefusal(QStringLiteral("Invalid client number"));
        return;
    }
    SocketControl &target = (*m_sckLocal)[client];
    if (canSend(target))
        sendOn(target);
    else
        showRefusal(QStringLiteral("Port not open"));
}

SocketControl *frmMain1::plainSendTarget() const
{
    if (optSend[0]->isChecked())
        return m_sckRemote;
    if (!tcpSelected())
        return &(*m_sckLocal)[0];
    const int highest = m_sckLocal->upperBound();
    return highest == 1 ? &(*m_sckLocal)[1] : nullptr; // with more clients, Send asks which
}

void frmMain1::clearBox()
{
    runStep([this] { ui->rtBox1->clear(); }, [this](const RuntimeError &error) {
        ShowErrorReport(error);
        return true;
    });
}

} // namespace rill
