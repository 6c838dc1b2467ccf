// The trace route procedures of the window: TraceRT reads the controls and hands the trace to
// the TraceSession, whose hops come back to WriteHopLine in TTL order.
#include "ipdnslookupform.h"
#include "ui_ipdnslookupform.h"

#include "dialogs.h"
#include "hoplines.h"

#include <QScrollBar>
#include <QTextCursor>

namespace rill {
namespace {

const QString VarrowTitle = QStringLiteral("The Varrow");

} // namespace

void IPDnsLookUpForm::traceClicked()
{
    // The button gives up the focus as it is disabled; it goes to the target, where the next
    // host is typed, and not on to Text1, whose text ends the trace.
    ui->Combo1->setFocus(Qt::OtherFocusReason);
    ui->command1->setEnabled(false);
    m_tracing = true;
    TraceRT();
}

void IPDnsLookUpForm::TraceRT()
{
    ui->Text1->clear();
    ui->text4->clear();
    setTabStops();
    QString sizeText = ui->Text3->text();
    const int dataSize = settleDataSize(sizeText);
    ui->Text3->setText(sizeText);
    TraceSession::Request request;
    request.target = ui->Combo1->currentText();
    request.dataSize = dataSize;
    m_session->start(request);
}

void IPDnsLookUpForm::traceFailed(TraceSession::Failure failure, const QString &message,
                                  const QString &detail)
{
    if (failure == TraceSession::Failure::IcmpUnavailable)
        m_dialogs.messageWithDetail(Dialogs::Icon::None, VarrowTitle, message, detail);
    else
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle, message);
    endTrace();
}

void IPDnsLookUpForm::showProbing(const QString &target, const QString &addressText)
{
    ui->Text1->setText(addressText);
    ui->text4->clear();
    appendToDisplay(traceHeader(target));
}

void IPDnsLookUpForm::WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress,
                                   const QString &hopName, const QString &unreachableFlag)
{
    fitAddressColumn(hopAddress);
    appendToDisplay(hopLine(ttl, roundTripMs, hopAddress, hopName, ui->Check1->isChecked(), unreachableFlag));
}

void IPDnsLookUpForm::traceFinished(TraceEngine::Ending ending, const QString &message)
{
    endTrace();
    switch (ending) {
    case TraceEngine::Ending::Complete:
        appendToDisplay(traceCompleteText());
        break;
    case TraceEngine::Ending::Unreachable:
        appendToDisplay(message); // under the hop line that said it
        break;
    case TraceEngine::Ending::Refused:
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle, message);
        break;
    // Short of the end address (Text1's, which the end test reads) without a word from it: why
    // the trace stopped, after an empty line as the completion has it.
    case TraceEngine::Ending::LastHop:
        appendToDisplay(QStringLiteral("\r\n") + lastHopText(ui->Text1->text(), TraceEngine::MaxHops));
        break;
    case TraceEngine::Ending::SilentTail:
        appendToDisplay(QStringLiteral("\r\n") + silentTailText(ui->Text1->text()));
        break;
    }
}

// The trace is over: Trace is usable again.
void IPDnsLookUpForm::endTrace()
{
    m_tracing = false;
    ui->command1->setEnabled(true);
    Q_EMIT traceEnded();
}

// Appends to the trace display; each CR LF of the text is one line break there. A display that
// shows its end goes on showing it, as a terminal does; one the user has scrolled up stays put.
void IPDnsLookUpForm::appendToDisplay(const QString &text)
{
    QScrollBar *scroll = ui->text4->verticalScrollBar();
    const bool atEnd = scroll->value() >= scroll->maximum();
    QTextCursor end(ui->text4->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    if (atEnd)
        scroll->setValue(scroll->maximum());
}

} // namespace rill
