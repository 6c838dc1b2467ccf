/*
 * Hooks window->close() to onTerminationSignals and ignores which signal arrived.
 */
#include "closeonsignal.h"

#include "terminationsignals.h"

#include <QWidget>

namespace rill {

void closeOnTerminationSignals(QWidget *window)
{
    onTerminationSignals(window, [window](int) { window->close(); });
}

} // namespace rill
