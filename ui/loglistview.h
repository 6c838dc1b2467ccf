#pragma once

#include <QAbstractItemView>

namespace rill {

// A list box view for logs that only grow: every row has the same height, so inserting rows
// costs nothing beyond a scroll-bar update and painting touches only the visible rows. Millions
// of rows stay quick to scroll, where QListView lays out every row on each insertion.
// Selection, keyboard navigation and the item delegate work as in any item view.
class LogListView : public QAbstractItemView
{
    Q_OBJECT
public:
    explicit LogListView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    void reset() override;

    int firstVisibleRow() const;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &index) const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

private:
    int rowCount() const;
    int rowHeight() const;
    int visibleRows() const; // rows that fit wholly in the viewport, at least 1
    int rowAt(int y) const;

    int m_contentWidth = 0; // the widest row painted so far
};

} // namespace rill
