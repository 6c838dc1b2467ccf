// The client's received-data display: arrivals into List1, the counter, the two-minute cut-off.
#include "form2.h"
#include "ui_form2.h"

#include "bytelistmodel.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "socketcontrol.h"

namespace rill {

void Form2::readArrival(qint64 bytesWaiting)
{
    QByteArray data;
    skipOnError([&] { m_winsock->GetData(data, bytesWaiting); });
    if (!ui->Check1->isChecked())
        return; // taken from the socket and dropped
    m_received->addItem(data);
}

void Form2::refreshCounter()
{
    ui->Label8->setText(QStringLiteral("Messages In        ") + QString::number(m_received->count()));
}

void Form2::displayCutOff()
{
    if (!m_timer1->isEnabled())
        return;
    m_received->clear();
    ui->Check1->setChecked(false);
}

} // namespace rill
