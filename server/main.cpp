#include "qtdialogs.h"
#include "filelimit.h"
#include "frmmain1.h"
#include "programstart.h"
#include "singleinstance.h"

int main(int argc, char *argv[])
{
    const auto app = rill::startApplication(
        argc, argv, QStringLiteral("rillhost"),
        QStringLiteral("TCP and UDP traffic server: listens on a port (UDP 1025 from start-up), shows\n"
                       "every arrival, and sends text and Hello lines to its clients."));
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillhost"));
    if (instance.anotherIsRunning())
        return 0;
    rill::QtDialogs dialogs;
    rill::frmMain1 window(dialogs);
    dialogs.setParent(&window);
    window.show();
    return QApplication::exec();
}
