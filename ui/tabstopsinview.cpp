#include "tabstopsinview.h"

#include <QWidget>

namespace rill {

bool whollyInView(const QWidget *window, const QWidget *widget)
{
    const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return widget->isVisible() && window->rect().contains(rect);
}

bool focusNextPrevChildInView(QWidget *window, bool next, const std::function<bool(bool)> &step)
{
    const QWidget *start = window->focusWidget();
    // Each step moves one stop along the ring; the ring has at most as many stops as the window
    // has widgets, so this ends even where nothing at all is in view.
    const qsizetype stops = window->findChildren<QWidget *>().size() + 1;
    for (qsizetype i = 0; i < stops; ++i) {
        if (!step(next))
            return false;
        const QWidget *now = window->focusWidget();
        if (!now || now == start || whollyInView(window, now))
            return true;
    }
    return true;
}

} // namespace rill
