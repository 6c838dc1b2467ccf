/*
 * Draws the window icon at run time on a transparent 16 x 16 pixmap: an outlined teal box with a
 * green and a yellow stripe, on a grey base line.
 */
#include "servericon.h"

#include <QPainter>
#include <QPixmap>

namespace rill {

QIcon serverIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(Qt::black);
    painter.setBrush(QColor(0, 128, 128)); // a tower with two lit drives
    painter.drawRect(3, 1, 9, 13);
    painter.fillRect(5, 4, 5, 1, Qt::green);
    painter.fillRect(5, 7, 5, 1, Qt::yellow);
    painter.fillRect(1, 14, 13, 1, QColor(128, 128, 128));
    return QIcon(pixmap);
}

} // namespace rill
