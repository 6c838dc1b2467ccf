#include "peerdelegate.h"

#include <QApplication>
#include <QFontMetrics>
#include <QStyle>

namespace rill {

QString PeerDelegate::elidedPeer(const QString &peer, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(peer) <= width)
        return peer;
    // The port and what closes the address before it: "]:5000", or ":5000" after IPv4.
    const qsizetype colon = peer.lastIndexOf(u':');
    const qsizetype cut = colon > 0 && peer.at(colon - 1) == u']' ? colon - 1 : colon;
    if (cut <= 0)
        return metrics.elidedText(peer, Qt::ElideMiddle, width);
    const QString port = peer.mid(cut);
    const QString address = metrics.elidedText(peer.left(cut), Qt::ElideMiddle,
                                               qMax(0, width - metrics.horizontalAdvance(port)));
    return (address.isEmpty() ? QStringLiteral("…") : address) + port;
}

void PeerDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // The room the style gives the text: the cell less its text margins on both sides.
    const QStyle *style = option->widget ? option->widget->style() : QApplication::style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
    option->text = elidedPeer(option->text, option->fontMetrics, option->rect.width() - 2 * margin);
}

} // namespace rill
