// The client's auto-send loop: Start Auto, the tick, Stop Auto.
#include "form2.h"
#include "ui_form2.h"

#include "clock.h"
#include "dialogs.h"
#include "numbers.h"
#include "payloadbox.h"
#include "periodictimer.h"
#include "randomtoken.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "waits.h"

namespace rill {

void Form2::startAuto()
{
    if (m_payload->isEmpty())
        m_payload->setBytes(QByteArrayLiteral("Please Input Data"));
    skipOnError([this] {
        if (leadingNumber(ui->Text1->text()) > 60000)
            ui->Text1->setText(QStringLiteral("60000"));
    });
    skipOnError([this] {
        if (leadingNumber(ui->Text1->text()) == 0)
            ui->Text1->setText(QStringLiteral("3000"));
    });
    // Strict conversion: a text that is not a number as a whole, or a negative value, keeps
    // the interval the timer had.
    skipOnError([this] { m_timer1->setInterval(toInt32(numberValue(ui->Text1->text()))); });
    m_timer1->setEnabled(true);
    ui->Command1->setEnabled(false);
}

void Form2::autoSendTick()
{
    if (m_winsock->State() != SocketControl::StateConnected)
        return;
    QByteArray token;
    if (ui->Check2->isChecked())
        token = RandomToken(tokenTable(), Clock::current().now().time()).toLatin1();
    // While earlier sends still fill the send queue, a tick sends nothing and the payload does
    // not grow: nothing queued is dropped and memory stays bounded against a peer that does not
    // read.
    if (!m_winsock->hasRoomFor(m_payload->bytes().size() + token.size())) {
        ++m_skippedTicks;
        return;
    }
    if (!token.isEmpty())
        m_payload->prepend(token);
    const bool sent = skipOnError([this] { m_winsock->SendData(m_payload->bytes()); });
    m_autoSends += sent ? 1 : 0;
}

void Form2::stopAuto()
{
    m_timer1->setEnabled(false);
    WaitSeconds(2);
    skipOnError([this] { m_winsock->Close(); });
    ui->Command2->setEnabled(true);
    ui->Command1->setEnabled(true);
    ui->btnConnect->setText(QStringLiteral("Connect"));
    m_dialogs.message(Dialogs::Icon::Information, QStringLiteral("Client"),
                      QStringLiteral("Your Connection has been Closed.  Please reconnect."));
}

} // namespace rill
