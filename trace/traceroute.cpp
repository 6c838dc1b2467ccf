// The trace route engine: probes of rising TTL, one display line per answering hop.
#include "ipdnslookupform.h"
#include "ui_ipdnslookupform.h"

#include "dialogs.h"
#include "echoservice.h"
#include "hoplines.h"
#include "tracemod.h"
#include "waits.h"

#include <QScopedValueRollback>
#include <QTextCursor>

namespace rill {

void IPDnsLookUpForm::TraceRT()
{
    QScopedValueRollback tracing(m_tracing, true);
    ui->Text1->clear();
    ui->text4->clear();
    QString sizeText = ui->Text3->text();
    const int dataSize = settleDataSize(sizeText);
    ui->Text3->setText(sizeText);

    const QString target = ui->Combo1->currentText();
    const QString addressText = HostToAddressText(m_resolver, target);
    if (m_closing)
        return;
    if (addressText.isEmpty()) {
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle,
                          QStringLiteral("Unable to resolve ") + target);
        return;
    }
    const quint32 targetAddress = AddressFromText(addressText);

    const std::unique_ptr<EchoService> echo = m_echoFactory();
    if (!echo->open()) {
        m_dialogs.message(Dialogs::Icon::None, QStringLiteral("The Varrow"),
                          QStringLiteral("Unable to Open an Icmp File Handle"));
        return;
    }
    m_echo = echo.get();
    ui->Text1->setText(addressText);
    ui->text4->clear();
    appendToDisplay(QStringLiteral("Tracing Route to ") + target + QStringLiteral(":\r\n\r\n"));

    QString hopAddress;
    int unanswered = 0;
    for (int ttl = 1; ttl <= MaxHops; ++ttl) {
        const int missed = ProbeHop(*echo, targetAddress, dataSize, ttl, hopAddress);
        letQueuedEventsRun();
        if (m_closing)
            break;
        if (missed == 1) {
            // A silent hop is probed again, three times in all, then noted and passed.
            if (++unanswered < ProbesPerSilentHop) {
                --ttl;
                continue;
            }
            appendToDisplay(silentHopLine(ttl));
        }
        unanswered = 0;
        if (hopAddress == ui->Text1->text()) {
            appendToDisplay(QStringLiteral("\r\nTrace Route Complete"));
            break;
        }
    }
    m_echo = nullptr;
    echo->close();
}

int IPDnsLookUpForm::ProbeHop(EchoService &echo, quint32 target, int dataSize, int ttl,
                              QString &hopAddress)
{
    const QByteArray payload(dataSize, 'a');
    EchoReply reply;
    if (echo.sendEcho(target, payload, ttl, ProbeTimeoutMs, reply) != 1 || m_closing)
        return 1;
    hopAddress = AddressToText(reply.address);
    QString hopName;
    if (ui->Check1->isChecked())
        hopName = AddressToHostName(m_resolver, reply.address);
    if (m_closing)
        return 1;
    WriteHopLine(ttl, reply.roundTripMs, hopAddress, hopName);
    return 0;
}

void IPDnsLookUpForm::WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress,
                                   const QString &hopName)
{
    appendToDisplay(hopLine(ttl, roundTripMs, hopAddress, hopName, ui->Check1->isChecked()));
    letQueuedEventsRun();
}

// Appends to the trace display; each CR LF of the text is one line break there.
void IPDnsLookUpForm::appendToDisplay(const QString &text)
{
    QTextCursor end(ui->text4->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

} // namespace rill
