#pragma once

#include "traceengine.h"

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

// The lookup and trace window: a host name's address, an address's name, and a trace route to
// a host with ICMP echo requests of rising time-to-live (run by a TraceEngine).
class IPDnsLookUpForm : public QWidget
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    // The display's tab stops, in dialog units (a quarter of the average character width).
    static constexpr int TabStops[] = {30, 54, 105, 182};

    using EchoServiceFactory = std::function<std::unique_ptr<EchoService>()>;

    IPDnsLookUpForm(Dialogs &dialogs, NameResolver &resolver, EchoServiceFactory echoFactory,
                    QWidget *parent = nullptr);
    ~IPDnsLookUpForm() override;

    bool isTracing() const { return m_tracing; }

Q_SIGNALS:
    void traceEnded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void load();
    void setFonts();
    void setTabStops();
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
    void unresolvedTarget(const QString &target, const QString &reason);
    void startProbing(const QString &target, const QString &addressText, int dataSize);
    void WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress, const QString &hopName);
    void traceFinished(TraceEngine::Ending ending, const QString &message);
    void endTrace();
    void appendToDisplay(const QString &text);

    std::unique_ptr<Ui::IPDnsLookUpForm> ui;
    Dialogs &m_dialogs;
    NameResolver &m_resolver;
    EchoServiceFactory m_echoFactory;
    IPDNSLookUp *m_lookup;
    QLineEdit *m_lookupResultBox = nullptr; // of the lookup under way
    TraceEngine *m_engine = nullptr;        // while a trace probes
    bool m_tracing = false;
    bool m_closing = false;
};

} // namespace rill
