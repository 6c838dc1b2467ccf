#pragma once

#include "tracesession.h"

#include <QWidget>
#include <functional>
#include <memory>

class QLineEdit;

namespace Ui {
class IPDnsLookUpForm;
}

namespace rill {

class Dialogs;
class EchoService;
class IPDNSLookUp;
class NameResolver;
class StatisticsWindow;
class TrafficSampler;

// The lookup and trace window: a host name's address, an address's name, and a trace route to
// a host with ICMP echo requests of rising time-to-live. It only wires: the lookups are an
// IPDNSLookUp's and the trace a TraceSession's; the window reads and writes its controls, shows
// the boxes with their words and writes the session's hops into its display.
//
// The presets (from the command line) do what the user would: fill a box and press its button.
//
// Pressing Trace puts the keyboard focus into the target box (Combo1), never into "Resolved Host
// IP" (Text1), whose text the end test reads. The trace display shows its newest line as a
// terminal does, unless the user has scrolled away from the end; Tab leaves it, as every box.
// The address column widens for addresses longer than it (IPv6), so that the names stay in a
// column of their own. Every control has an accessible name, from the label beside it.
//
// Ctrl+I opens the statistics window ("trace statistics"): the probes sent as items out, the
// answers as items in, counted over every trace since start.
class IPDnsLookUpForm : public QWidget
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    // The display's tab stops, in dialog units (a quarter of the average character width).
    static constexpr int TabStops[] = {30, 54, 105, 182};

    using EchoServiceFactory = TraceSession::EchoServiceFactory;

    IPDnsLookUpForm(Dialogs &dialogs, NameResolver &resolver, EchoServiceFactory echoFactory,
                    QWidget *parent = nullptr);
    ~IPDnsLookUpForm() override;

    bool isTracing() const { return m_tracing; }

    // Puts the target into Combo1 and presses Trace.
    void presetTrace(const QString &target);
    // Ticks "Resolve Host  IP Addresses".
    void presetHopNames();
    // A dotted address goes into IPAddress and its name is looked up (Search of "Search for
    // Domain Name"); anything else into DomainName, and its address is looked up.
    void presetLookup(const QString &text);

    // The statistics window, made at its first opening (nullptr before).
    void showStatistics();
    StatisticsWindow *statisticsWindow() const { return m_statistics; }
    TrafficSampler &trafficSampler() const { return *m_sampler; }

Q_SIGNALS:
    void traceEnded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void load();
    void setFonts();
    // The display's tab stops, the name column's at nameStopDialogUnits.
    void setTabStops(int nameStopDialogUnits = TabStops[3]);
    // Widens the address column for an address that would reach into the name column.
    void fitAddressColumn(const QString &address);
    void searchDomain();
    void searchIP();
    void lookupStarted(bool started, QLineEdit *resultBox);
    void lookupComplete();
    void showLookupError(bool &flag, QString &message);
    void showNameNotFound();
    void showAddressNotFound();

    // The trace
    void traceClicked();
    void TraceRT();
    void traceFailed(TraceSession::Failure failure, const QString &message, const QString &detail);
    void showProbing(const QString &target, const QString &addressText);
    void WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress, const QString &hopName,
                      const QString &unreachableFlag);
    void traceFinished(TraceEngine::Ending ending, const QString &message);
    void endTrace();
    void appendToDisplay(const QString &text);

    std::unique_ptr<Ui::IPDnsLookUpForm> ui;
    Dialogs &m_dialogs;
    IPDNSLookUp *m_lookup;
    TraceSession *m_session;
    TrafficSampler *m_sampler;
    StatisticsWindow *m_statistics = nullptr;
    QLineEdit *m_lookupResultBox = nullptr; // of the lookup under way
    bool m_tracing = false;
    int m_nameStop = TabStops[3]; // the name column's tab stop now, in dialog units
};

} // namespace rill
