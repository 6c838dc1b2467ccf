#include "dialogs.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "programstart.h"

int main(int argc, char *argv[])
{
    const auto app = rill::startApplication(
        argc, argv, QStringLiteral("trace"),
        QStringLiteral("Forward and reverse name lookups, and a trace route with ICMP echo requests."));
    rill::QtDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver,
                                 [] { return std::make_unique<rill::IcmpEchoSocket>(); });
    dialogs.setParent(&window);
    window.show();
    return QApplication::exec();
}
