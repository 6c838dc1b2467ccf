#include "windowaccessible.h"

#include <QAccessibleWidget>
#include <QSet>
#include <QWidget>

namespace rill {

namespace {

// The installed classes; read and written on the window thread only, as QAccessible is.
QSet<QString> &windowClasses()
{
    static QSet<QString> classes;
    return classes;
}

// QAccessible asks with the object's own class name first, then with each base class's: only the
// object's own class, installed, is answered.
QAccessibleInterface *windowFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className())
        || !windowClasses().contains(className))
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    return widget->isWindow() ? new QAccessibleWidget(widget, QAccessible::Window) : nullptr;
}

} // namespace

void installWindowAccessibility(const QMetaObject &windowClass)
{
    if (windowClasses().isEmpty())
        QAccessible::installFactory(windowFactory);
    windowClasses().insert(QString::fromLatin1(windowClass.className()));
}

} // namespace rill
