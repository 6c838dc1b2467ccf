#pragma once

class QWidget;

namespace rill {

// Gives a window the suite's look: one style and palette for every program. The skin number is
// accepted for the windows that name one; every number gives the same look.
void applySkin(QWidget *window, int skinNumber = 0);

} // namespace rill
