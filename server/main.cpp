#include "dialogs.h"
#include "filelimit.h"
#include "frmmain1.h"
#include "singleinstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillhost"));
    if (instance.anotherIsRunning())
        return 0;
    rill::QtDialogs dialogs;
    rill::frmMain1 window(dialogs);
    dialogs.setParent(&window);
    window.show();
    return app.exec();
}
