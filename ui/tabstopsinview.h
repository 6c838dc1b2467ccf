#pragma once

#include <functional>

class QWidget;

namespace rill {

// Tab and Shift+Tab in a window whose size may cut controls off: the focus moves along the
// window's tab order as usual (step is the window's own QWidget::focusNextPrevChild), but passes
// over every control that does not lie wholly inside the part of the window in view, so it never
// disappears from sight. Once the window is made large enough to show a control, Tab reaches it
// again. Where no other control is in view, the focus comes back round to where it was. Call it
// from the window's focusNextPrevChild override; returns what the step returned.
bool focusNextPrevChildInView(QWidget *window, bool next, const std::function<bool(bool)> &step);

// Whether the whole of widget lies inside the part of window in view.
bool whollyInView(const QWidget *window, const QWidget *widget);

} // namespace rill
