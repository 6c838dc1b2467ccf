// The trace route procedures of the window: TraceRT prepares a trace and hands the probing to a
// TraceEngine, whose hops come back to WriteHopLine in TTL order.
#include "ipdnslookupform.h"
#include "ui_ipdnslookupform.h"

#include "dialogs.h"
#include "echoservice.h"
#include "hoplines.h"
#include "icmppermission.h"
#include "tracemod.h"

#include <QCoreApplication>
#include <QTextCursor>
#include <QTimer>
#include <unistd.h>

namespace rill {
namespace {

// The title of the dialog shown when the echo service cannot be opened; every other message uses
// DefaultTitle.
const QString VarrowTitle = QStringLiteral("The Varrow");

} // namespace

void IPDnsLookUpForm::traceClicked()
{
    // Trace stays disabled until endTrace enables it again, so a second click cannot start a
    // second trace while one runs.
    ui->command1->setEnabled(false);
    m_tracing = true;
    TraceRT();
}

void IPDnsLookUpForm::TraceRT()
{
    ui->Text1->clear();
    ui->text4->clear();
    // sizeText is passed by reference and written back, so the box shows the text settleDataSize
    // left in it.
    QString sizeText = ui->Text3->text();
    const int dataSize = settleDataSize(sizeText);
    ui->Text3->setText(sizeText);

    const QString target = ui->Combo1->currentText();
    if (target.trimmed().isEmpty()) {
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle,
                          QStringLiteral("Unable to resolve an empty host name: type the host "
                                         "name or IPv4 address to trace to"));
        // Every way out of a trace ends in endTrace, which enables Trace again and emits
        // traceEnded.
        return endTrace();
    }
    // The resolution answers through the callback; an empty address picks unresolvedTarget, any
    // other startProbing, with target and dataSize captured by value.
    HostToAddressText(m_resolver, target, this,
                      [this, target, dataSize](const QString &address, const QString &reason) {
                          if (address.isEmpty())
                              unresolvedTarget(target, reason);
                          else
                              startProbing(target, address, dataSize);
                      });
}

void IPDnsLookUpForm::unresolvedTarget(const QString &target, const QString &reason)
{
    // The answer may come after the window began closing; then no dialog is shown and nothing is
    // touched.
    if (m_closing)
        return;
    m_dialogs.message(Dialogs::Icon::None, DefaultTitle,
                      QStringLiteral("Unable to resolve %1: %2").arg(target, reason));
    endTrace();
}

void IPDnsLookUpForm::startProbing(const QString &target, const QString &addressText, int dataSize)
{
    if (m_closing)
        return;
    // Each trace gets a new echo service from the factory; if it cannot be opened, the dialog's
    // detail is built from the ping group range, the effective group id and the program's path.
    std::unique_ptr<EchoService> echo = m_echoFactory();
    if (!echo->open()) {
        m_dialogs.messageWithDetail(Dialogs::Icon::None, VarrowTitle,
                                    QStringLiteral("Unable to Open an Icmp File Handle"),
                                    icmpPermissionHelp(currentPingGroupRange(), getegid(),
                                                       QCoreApplication::applicationFilePath()));
        return endTrace();
    }
    ui->Text1->setText(addressText);
    ui->text4->clear();
    appendToDisplay(QStringLiteral("Tracing Route to ") + target + QStringLiteral(":\r\n\r\n"));

    TraceEngine::Inputs inputs;
    // These callbacks read the controls each time they are called, so the engine sees the box and
    // the tick box as they are at that moment.
    inputs.endAddress = [this] { return ui->Text1->text(); };
    inputs.hopNames = [this] { return ui->Check1->isChecked(); };
    m_engine = new TraceEngine(std::move(echo), m_resolver, std::move(inputs), this);
    connect(m_engine, &TraceEngine::hopAnswered, this, &IPDnsLookUpForm::WriteHopLine);
    connect(m_engine, &TraceEngine::hopTimedOut, this,
            [this](int ttl) { appendToDisplay(silentHopLine(ttl)); });
    connect(m_engine, &TraceEngine::finished, this, &IPDnsLookUpForm::traceFinished);
    // Probing starts once the window shows the header: painting it meanwhile would delay the
    // reading of the first answers.
    QTimer::singleShot(0, m_engine, [engine = m_engine, target = AddressFromText(addressText), dataSize] {
        engine->start(target, dataSize);
    });
}

void IPDnsLookUpForm::WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress,
                                   const QString &hopName)
{
    // The tick box is read as each hop arrives, so ticking it mid-trace changes only the lines
    // that follow.
    appendToDisplay(hopLine(ttl, roundTripMs, hopAddress, hopName, ui->Check1->isChecked()));
}

void IPDnsLookUpForm::traceFinished(TraceEngine::Ending ending, const QString &message)
{
    // endTrace runs first, so the button is enabled and traceEnded emitted before the completion
    // line or the refusal dialog; any other ending adds nothing.
    endTrace();
    if (ending == TraceEngine::Ending::Complete)
        appendToDisplay(QStringLiteral("\r\nTrace Route Complete"));
    else if (ending == TraceEngine::Ending::Refused)
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle, message);
}

// The trace is over: its engine goes (after its own handlers have returned) and Trace is usable.
void IPDnsLookUpForm::endTrace()
{
    if (m_engine)
        m_engine->deleteLater();
    // With m_engine cleared, a second endTrace (as from closeEvent) schedules no second deletion.
    m_engine = nullptr;
    m_tracing = false;
    ui->command1->setEnabled(true);
    Q_EMIT traceEnded();
}

// Appends to the trace display; each CR LF of the text is one line break there.
void IPDnsLookUpForm::appendToDisplay(const QString &text)
{
    QTextCursor end(ui->text4->document());
    end.movePosition(QTextCursor::End);
    // The text is copied because replace changes its string in place; "a\r\nb" becomes "a\nb".
    end.insertText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

} // namespace rill
