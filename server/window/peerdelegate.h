#pragma once

#include <QStyledItemDelegate>

class QFontMetrics;

namespace rill {

// The client table's Peer column: a peer too wide for its column is cut in the middle of its
// address, never in its port ("[fd00:232:1:0…9abc:def0]:50000"), so that two clients of one host
// still read apart and the port stays in view; the model's tool tip has the whole text.
class PeerDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The peer text ("192.0.2.1:5000", "[2001:db8::1]:5000") as it fits in width pixels: whole
    // when it fits; else its address cut in the middle with "…", then its port whole.
    static QString elidedPeer(const QString &peer, const QFontMetrics &metrics, int width);

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

} // namespace rill
