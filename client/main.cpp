#include "qtdialogs.h"
#include "filelimit.h"
#include "form2.h"
#include "programstart.h"
#include "singleinstance.h"

int main(int argc, char *argv[])
{
    const auto app = rill::startApplication(
        argc, argv, QStringLiteral("rillsend"),
        QStringLiteral("TCP traffic client: connects to a server, sends a payload once or every few\n"
                       "milliseconds, and shows and counts what comes back."));
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillsend"));
    if (instance.anotherIsRunning())
        return 0;
    rill::QtDialogs dialogs;
    rill::Form2 window(dialogs);
    dialogs.setParent(&window);
    window.show();
    return QApplication::exec();
}
