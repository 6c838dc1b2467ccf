#include "loglistview.h"

#include <QPainter>
#include <QScrollBar>
#include <limits>

namespace rill {

LogListView::LogListView(QWidget *parent) : QAbstractItemView(parent)
{
    setVerticalScrollMode(ScrollPerItem);
    setHorizontalScrollMode(ScrollPerPixel);
    setEditTriggers(NoEditTriggers);
}

int LogListView::firstVisibleRow() const
{
    return verticalScrollBar()->value();
}

int LogListView::rowCount() const
{
    return model() ? model()->rowCount(rootIndex()) : 0;
}

int LogListView::rowHeight() const
{
    return fontMetrics().height() + 2;
}

int LogListView::visibleRows() const
{
    return qMax(1, viewport()->height() / rowHeight());
}

int LogListView::rowAt(int y) const
{
    return firstVisibleRow() + y / rowHeight();
}

QModelIndex LogListView::indexAt(const QPoint &point) const
{
    const int row = rowAt(point.y());
    if (point.y() < 0 || row >= rowCount())
        return {};
    return model()->index(row, 0, rootIndex());
}

QRect LogListView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    // A row far off screen gets a place far off screen, in pixels that fit an int.
    constexpr qint64 FarOff = 1 << 24;
    const qint64 top = qint64(index.row() - firstVisibleRow()) * rowHeight();
    return QRect(-horizontalOffset(), int(qBound(-FarOff, top, FarOff)),
                 qMax(m_contentWidth, viewport()->width()), rowHeight());
}

void LogListView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid())
        return;
    const int row = index.row();
    const int first = firstVisibleRow();
    const int rows = visibleRows();
    switch (hint) {
    case PositionAtTop:
        verticalScrollBar()->setValue(row);
        break;
    case PositionAtBottom:
        verticalScrollBar()->setValue(row - rows + 1);
        break;
    case PositionAtCenter:
        verticalScrollBar()->setValue(row - rows / 2);
        break;
    case EnsureVisible:
        if (row < first)
            verticalScrollBar()->setValue(row);
        else if (row >= first + rows)
            verticalScrollBar()->setValue(row - rows + 1);
        break;
    }
}

void LogListView::reset()
{
    QAbstractItemView::reset();
    m_contentWidth = 0;
    updateGeometries();
}

QModelIndex LogListView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int count = rowCount();
    if (count == 0)
        return {};
    int row = currentIndex().isValid() ? currentIndex().row() : 0;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        row -= 1;
        break;
    case MoveDown:
    case MoveNext:
        row += 1;
        break;
    case MovePageUp:
        row -= visibleRows();
        break;
    case MovePageDown:
        row += visibleRows();
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    default:
        break;
    }
    return model()->index(qBound(0, row, count - 1), 0, rootIndex());
}

int LogListView::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int LogListView::verticalOffset() const
{
    // Past about a hundred million rows the offset in pixels would not fit an int; it stops
    // short of the limit, as positions in the view are added to it.
    const qint64 offset = qint64(firstVisibleRow()) * rowHeight();
    return int(qMin<qint64>(offset, std::numeric_limits<int>::max() / 2));
}

bool LogListView::isIndexHidden(const QModelIndex &) const
{
    return false;
}

void LogListView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags flags)
{
    const int count = rowCount();
    if (count == 0)
        return;
    const QRect normal = rect.normalized();
    const int top = qBound(0, rowAt(qMax(0, normal.top())), count - 1);
    const int bottom = qBound(0, rowAt(qMax(0, normal.bottom())), count - 1);
    const QItemSelection selection(model()->index(top, 0, rootIndex()),
                                   model()->index(bottom, 0, rootIndex()));
    selectionModel()->select(selection, flags);
}

QRegion LogListView::visualRegionForSelection(const QItemSelection &selection) const
{
    QRegion region;
    const int first = firstVisibleRow();
    const int last = first + visibleRows();
    for (const QItemSelectionRange &range : selection) {
        const int top = qMax(range.top(), first);
        const int bottom = qMin(range.bottom(), last);
        if (top <= bottom) {
            region += QRect(0, (top - first) * rowHeight(), viewport()->width(),
                            (bottom - top + 1) * rowHeight());
        }
    }
    return region;
}

void LogListView::updateGeometries()
{
    const int rows = visibleRows();
    verticalScrollBar()->setRange(0, qMax(0, rowCount() - rows));
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(rows);
    horizontalScrollBar()->setRange(0, qMax(0, m_contentWidth - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(fontMetrics().averageCharWidth() * 4);
    QAbstractItemView::updateGeometries();
}

void LogListView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void LogListView::resizeEvent(QResizeEvent *event)
{
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
}

void LogListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    updateGeometries();
    if (start <= firstVisibleRow() + visibleRows())
        viewport()->update();
}

void LogListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    viewport()->update();
}

void LogListView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const int count = rowCount();
    const int first = firstVisibleRow();
    const int last = qMin(count - 1, first + viewport()->height() / rowHeight() + 1);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int widest = m_contentWidth;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        option.rect = visualRect(index);
        option.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
        if (selectionModel() && selectionModel()->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (index == currentIndex() && hasFocus())
            option.state |= QStyle::State_HasFocus;
        QAbstractItemDelegate *delegate = itemDelegateForIndex(index);
        widest = qMax(widest, delegate->sizeHint(option, index).width());
        delegate->paint(&painter, option, index);
    }
    if (widest != m_contentWidth) {
        m_contentWidth = widest; // grows as wider rows come into view
        updateGeometries();
    }
}

} // namespace rill
