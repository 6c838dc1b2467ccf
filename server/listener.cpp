// The server's listening side: start and stop, accepting clients, arrivals into List2.
#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "bytelistmodel.h"
#include "numbers.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

namespace rill {

void frmMain1::startListening()
{
    ui->cmdListen->setEnabled(false);
    if (!checkPortBox(ui->txtListenPort)) {
        ui->cmdListen->setEnabled(true);
        return;
    }
    const QString portText = ui->txtListenPort->text();
    const double port = numberValue(portText);
    SocketControl &listener = (*m_sckLocal)[0];

    // A busy port ends the start; any other error is reported and the next step runs. Only a
    // socket that did open is logged as listening; after a failure Start can be clicked again.
    bool portBusy = false;
    auto step = [&](auto &&work) {
        if (portBusy)
            return false;
        return runStep(work, [&](const RuntimeError &error) {
            portBusy = error.number == ErrorNumber::AddressInUse;
            if (!portBusy)
                ShowErrorReport(error);
            return false;
        });
    };
    step([&] { listener.Close(); });
    bool opened = false;
    if (tcpSelected()) {
        step([&] { listener.setProtocol(SocketControl::ProtocolTcp); });
        step([&] { listener.setLocalPort(toInt32(port, ErrorSource)); });
        opened = step([&] { listener.Listen(); });
    } else {
        step([&] { listener.setProtocol(SocketControl::ProtocolUdp); });
        opened = step([&] { listener.Bind(portText); });
    }
    if (portBusy) {
        showRefusal(QStringLiteral("Port in use, please use another port"));
        ui->txtListenPort->clear();
        ui->cmdListen->setEnabled(true);
        return;
    }
    if (!opened) {
        ui->cmdListen->setEnabled(true);
        return;
    }
    m_list1->addItem(QStringLiteral("Listening on port ") + signedNumberText(port));
}

void frmMain1::stopListening()
{
    ui->cmdListen->setEnabled(true);
    for (int index = 0; index <= m_sckLocal->upperBound(); ++index)
        skipOnError([&] { (*m_sckLocal)[index].Close(); });
    m_list1->addItem(QStringLiteral("Port is now Closed"));
    ui->lblListen->clear();
}

void frmMain1::acceptConnection(int index, long requestID)
{
    if (index != 0)
        return;
    // Past the 16-bit count the request is left unaccepted, which refuses it; the status list
    // says so once, so a long run whose clients keep coming knows why they are turned away.
    if (m_intConnCount == MaxConnections) {
        if (!m_refusingConnections)
            m_list1->addItem(QStringLiteral("Connections refused from now on: %1 clients taken, "
                                            "the most this window numbers").arg(MaxConnections));
        m_refusingConnections = true;
        return;
    }
    ++m_intConnCount;
    skipOnError([&] { m_sckLocal->load(m_intConnCount).Accept(requestID); });
}

void frmMain1::receiveOnListener(int index)
{
    QByteArray data;
    skipOnError([&] { (*m_sckLocal)[index].GetData(data); });
    m_list2->addItem(data);
}

} // namespace rill
