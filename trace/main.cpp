#include "closeonsignal.h"
#include "qtdialogs.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "netrawcapability.h"
#include "programstart.h"

int main(int argc, char *argv[])
{
    // Where this process may not open an ICMP datagram socket, a raw one is opened now with the
    // raw-socket capability, if the program was given it, and kept for every trace. Either way
    // the capability is dropped for good before anything else runs.
    const int reservedRawSocket = rill::IcmpEchoSocket::datagramSocketAllowed()
            ? -1
            : rill::openRawIcmpSocketWithCapability();
    rill::dropNetRawCapability();

    const auto app = rill::startApplication(
        argc, argv, QStringLiteral("trace"),
        QStringLiteral("Forward and reverse name lookups, and a trace route with ICMP echo requests."));
    rill::QtDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver, [reservedRawSocket] {
        return std::make_unique<rill::IcmpEchoSocket>(reservedRawSocket);
    });
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    window.show();
    return QApplication::exec();
}
