/*
 * Gives the whole application the Fusion style and a grey window and button palette, on the first
 * call only; later calls change nothing, whatever window or skin number they pass.
 */
#include "skin.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace rill {

void applySkin(QWidget *window, int skinNumber)
{
    Q_UNUSED(skinNumber);
    static bool applied = false;
    if (!applied) {
        applied = true;
        // If Fusion cannot be made, the current style stays and its standard palette is still
        // recoloured.
        if (QStyle *style = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(style);
        QPalette palette = QApplication::style()->standardPalette();
        palette.setColor(QPalette::Window, QColor(212, 208, 200));
        palette.setColor(QPalette::Button, QColor(212, 208, 200));
        QApplication::setPalette(palette);
    }
    Q_UNUSED(window); // the application palette reaches every window
}

} // namespace rill
