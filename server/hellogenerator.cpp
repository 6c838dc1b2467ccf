// The Hello generator: the Auto Send switch, the mode choice, Timer-mode ticks and bursts.
#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "clock.h"
#include "helloburst.h"
#include "hellolines.h"
#include "numbers.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "socketcontrol.h"

namespace rill {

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
            m_timer1->setEnabled(true); // ticks only once a Connect has given it a period
    } else {
        ui->txtSend->setEnabled(true);
        ui->cmdSend->setEnabled(true);
        m_timer1->setEnabled(false);
        m_burst->stop();
    }
    for (QRadioButton *option : optHello)
        option->setEnabled(ticked);
}

void frmMain1::helloModeChosen()
{
    ui->lblHello->setText(timerModeSelected() ? QStringLiteral("Sec ") : QStringLiteral("#Pkt "));
}

void frmMain1::helloTick()
{
    if (!timerModeSelected() || m_sending)
        return; // a tick while one of Send's boxes is open is skipped
    const QString line = timerHelloLine(Clock::current().now());
    // A target whose send queue is full takes nothing more: the tick is skipped and counted,
    // and nothing already queued is dropped.
    if (SocketControl *target = plainSendTarget(); target && !target->hasRoomFor(line.size() + 2)) {
        ++m_helloTicksSkipped;
        return;
    }
    ui->txtSend->setText(line);
    Send();
}

void frmMain1::startHelloGenerator()
{
    if (timerModeSelected()) {
        skipOnError([&] {
            m_timer1->setInterval(toInt32(leadingNumber(ui->txtHello->text()) * 1000, ErrorSource));
        });
        m_timer1->setEnabled(true);
        return;
    }
    double count = 0;
    skipOnError([&] { count = numberValue(ui->txtHello->text(), ErrorSource); });
    m_burst->start(count);
}

SocketControl *frmMain1::sendBurstLine(quint64 number)
{
    ui->txtSend->setText(burstHelloLine(number));
    m_lastSendTarget = nullptr;
    Send();
    return m_lastSendTarget;
}

} // namespace rill
