#include "dialogs.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    rill::QtDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver,
                                 [] { return std::make_unique<rill::IcmpEchoSocket>(); });
    dialogs.setParent(&window);
    window.show();
    return app.exec();
}
