/*
 * Builds the window icon from one route picture painted at 16 and 32 pixels: routePicture scales a
 * 16-unit grid to the requested size, then draws blue legs through three grey hop circles to a
 * dark-red ring with a filled centre, on a transparent background.
 */
#include "traceicon.h"

#include <QPainter>
#include <QPixmap>

namespace rill {
namespace {

// Drawn on a 16-unit grid and scaled: three hops on a zigzag route to a target ring.
QPixmap routePicture(int pixels)
{
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At 32 pixels the scale is 2, so the hop at (2.5, 13.5) lands at (5, 27).
    painter.scale(pixels / 16.0, pixels / 16.0);
    const QPointF hops[] = {{2.5, 13.5}, {6.5, 6.5}, {10, 10.5}};
    const QPointF target(13, 3.5);
    painter.setPen(QPen(QColor(0, 0, 192), 1.2));
    painter.drawLine(hops[0], hops[1]);
    painter.drawLine(hops[1], hops[2]);
    painter.drawLine(hops[2], target);
    painter.setPen(QPen(Qt::black, 0.8));
    painter.setBrush(QColor(224, 224, 224));
    for (const QPointF &hop : hops)
        painter.drawEllipse(hop, 1.8, 1.8);
    painter.setPen(QPen(QColor(128, 0, 0), 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(target, 2.4, 2.4);
    painter.setBrush(QColor(128, 0, 0));
    painter.drawEllipse(target, 0.8, 0.8);
    return pixmap;
}

} // namespace

QIcon traceIcon()
{
    QIcon icon;
    icon.addPixmap(routePicture(16));
    icon.addPixmap(routePicture(32));
    return icon;
}

} // namespace rill
