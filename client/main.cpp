#include "dialogs.h"
#include "filelimit.h"
#include "form2.h"
#include "singleinstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillsend"));
    if (instance.anotherIsRunning())
        return 0;
    rill::QtDialogs dialogs;
    rill::Form2 window(dialogs);
    dialogs.setParent(&window);
    window.show();
    return app.exec();
}
