#include "skin.h"

#include "layoutfonts.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

namespace rill {
namespace {

// The fonts are set up as soon as the application object exists, before any window is built
// and sizes anything to its captions.
void setUpLayoutFonts()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        useLayoutFonts();
}

// Fusion, with the check and option indicators of the platform that the layouts were drawn on:
// 13 pixels, their caption 4 pixels further on. The layouts size these controls for them.
class SkinStyle : public QProxyStyle
{
public:
    SkinStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override
    {
        switch (metric) {
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            return 13;
        case PM_CheckBoxLabelSpacing:
        case PM_RadioButtonLabelSpacing:
            return 4;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
};

} // namespace

Q_COREAPP_STARTUP_FUNCTION(setUpLayoutFonts)

void applySkin(QWidget *window, int skinNumber)
{
    Q_UNUSED(skinNumber);
    static bool applied = false;
    if (!applied) {
        applied = true;
        QApplication::setStyle(new SkinStyle);
        QPalette palette = QApplication::style()->standardPalette();
        palette.setColor(QPalette::Window, QColor(212, 208, 200));
        palette.setColor(QPalette::Button, QColor(212, 208, 200));
        // A disabled box's text is greyed, not hidden: Fusion's own grey all but vanishes on
        // the light grey boxes of the layouts (the client's payload while not connected).
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor(96, 96, 96));
        QApplication::setPalette(palette);
    }
    Q_UNUSED(window); // the application palette reaches every window
}

} // namespace rill
