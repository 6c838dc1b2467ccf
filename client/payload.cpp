// The client's payload: one-shot sending, import from a file, and the clear buttons.
#include "form2.h"
#include "ui_form2.h"

#include "bytelistmodel.h"
#include "defaultpayload.h"
#include "dialogs.h"
#include "fileimport.h"
#include "payloadbox.h"
#include "runtimeerror.h"
#include "socketcontrol.h"

#include <QCoreApplication>
#include <QScopedValueRollback>

namespace rill {

void Form2::sendOnce()
{
    if (m_payload->isEmpty())
        m_payload->setBytes(QByteArray(OneShotDefault));
    if (m_winsock->State() != SocketControl::StateConnected)
        return;
    // The log shows what was sent: a send that the socket refused (its queue full) is not in it.
    const QByteArray data = m_payload->bytes();
    if (skipOnError([&] { m_winsock->SendData(data); }))
        m_sent->addItem(data);
}

void Form2::importTextFile()
{
    if (m_importing)
        return; // one file at a time: a request while one is being read is not taken
    const QString fileName = m_dialogs.openFile(QCoreApplication::applicationDirPath(),
                                                QStringLiteral("Open File..."),
                                                QStringLiteral("All files (*.txt)|*.txt"));
    if (fileName.isEmpty())
        return;
    // Read only: importing never creates or changes a file. What is not a regular file that can
    // be read whole leaves the payload as it was.
    const QScopedValueRollback importing(m_importing, true);
    std::optional<QByteArray> contents = readRegularFile(fileName, m_closing);
    if (contents && !m_closing)
        m_payload->setBytes(std::move(*contents));
}

void Form2::clearPayload()
{
    m_payload->setBytes(QByteArray());
}

void Form2::clearReceived()
{
    m_received->clear();
}

void Form2::clearBothLists()
{
    m_sent->clear();
    m_received->clear();
}

void Form2::clearAll()
{
    m_payload->setBytes(QByteArray());
    m_sent->clear();
    m_received->clear();
}

} // namespace rill
