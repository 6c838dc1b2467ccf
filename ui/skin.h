#pragma once

class QWidget;

namespace rill {

// Gives a window the suite's look: one style and palette for every program. The skin number is
// accepted for the windows that name one; every number gives the same look.
// Any program that links this sets up the layouts' fonts (layoutfonts.h) as its QApplication is
// created, before its first window is built.
void applySkin(QWidget *window, int skinNumber = 0);

} // namespace rill
