#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace Ui {
class IPDnsLookUpForm;
}

namespace rill {

class Dialogs;
class EchoService;
class IPDNSLookUp;
class NameResolver;

// The lookup and trace window: a host name's address, an address's name, and a trace route to
// a host with ICMP echo requests of rising time-to-live.
class IPDnsLookUpForm : public QWidget
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    static constexpr int ProbeTimeoutMs = 2400;
    static constexpr int ProbesPerSilentHop = 3;
    static constexpr int MaxHops = 255;
    // The display's tab stops, in dialog units (a quarter of the average character width).
    static constexpr int TabStops[] = {30, 54, 105, 182};

    using EchoServiceFactory = std::function<std::unique_ptr<EchoService>()>;

    IPDnsLookUpForm(Dialogs &dialogs, NameResolver &resolver, EchoServiceFactory echoFactory,
                    QWidget *parent = nullptr);
    ~IPDnsLookUpForm() override;

    bool isTracing() const { return m_tracing; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void load();
    void setTabStops();
    void searchDomain();
    void searchIP();
    void showLookupError(bool &flag, QString &message);
    void showNameNotFound();
    void showAddressNotFound();

    // The trace
    void traceClicked();
    void TraceRT();
    int ProbeHop(EchoService &echo, quint32 target, int dataSize, int ttl, QString &hopAddress);
    void WriteHopLine(int ttl, quint32 roundTripMs, const QString &hopAddress, const QString &hopName);
    void appendToDisplay(const QString &text);

    std::unique_ptr<Ui::IPDnsLookUpForm> ui;
    Dialogs &m_dialogs;
    NameResolver &m_resolver;
    EchoServiceFactory m_echoFactory;
    IPDNSLookUp *m_lookup;
    EchoService *m_echo = nullptr; // the trace's, while one runs
    bool m_tracing = false;
    bool m_closing = false;
};

} // namespace rill
