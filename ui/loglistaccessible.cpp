/*
 * Gives screen readers a view of LogListView through a factory that is installed once.
 * LogListAccessible presents the model as a one-column table whose children are only the rows in
 * view. It creates a LogListRowAccessible for a row only when asked, registers it with
 * QAccessible, and remembers its id by row number in m_rows. Row interfaces hold only a QPointer
 * to the view and a row number, and read the model each time they are queried. Once the view is
 * gone or the row no longer exists, they report themselves invalid. A reset or removal in the
 * model drops the whole cache, because row numbers shift.
 */
#include "loglistaccessible.h"

#include "loglistview.h"

#include <QItemSelectionModel>
#include <algorithm>
#include <limits>
#include <utility>
#include <mutex>

namespace rill {

namespace {

// When this many rows are remembered, all of them are dropped at once rather than one at a time.
constexpr int RowsRemembered = 1024;

// One row of the list, made when a screen reader asks for it.
class LogListRowAccessible : public QAccessibleInterface
{
public:
    LogListRowAccessible(LogListView *view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override
    {
        // A row past the model's current count, after the list is cleared for example, is no
        // longer valid.
        return m_view && m_view->model() && m_row < m_view->model()->rowCount();
    }
    // No QObject stands behind a row.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        return m_view ? m_view->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override
    {
        // The list's own interface, which the installed factory provides for a LogListView.
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        const QModelIndex index = m_view->model()->index(m_row, 0);
        if (t == QAccessible::Name)
            return index.data(Qt::DisplayRole).toString();
        if (t == QAccessible::Description)
            return index.data(Qt::ToolTipRole).toString().section(u'\n', 0, 0); // the details
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect local = m_view->visualRect(m_view->model()->index(m_row, 0));
        // visualRect is in viewport coordinates; accessibility expects screen coordinates.
        return QRect(m_view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.focusable = true;
        const QModelIndex index = m_view->model()->index(m_row, 0);
        state.selected = m_view->selectionModel() && m_view->selectionModel()->isSelected(index);
        state.focused = m_view->hasFocus() && m_view->currentIndex() == index;
        const int first = m_view->firstVisibleRow();
        // Rows outside the visible window are marked both invisible and offscreen.
        if (m_row < first || m_row >= first + m_view->visibleRows())
            state.invisible = state.offscreen = true;
        return state;
    }

private:
    QPointer<LogListView> m_view;
    int m_row;
};

QAccessibleInterface *logListFactory(const QString &className, QObject *object)
{
    // The name includes the namespace; the widget check comes before the static_cast.
    if (className == QLatin1String("rill::LogListView") && object && object->isWidgetType())
        return new LogListAccessible(static_cast<LogListView *>(object));
    return nullptr;
}

} // namespace

void installLogListAccessibility()
{
    static std::once_flag installed;
    // call_once keeps repeated calls from installing the factory more than once.
    std::call_once(installed, [] { QAccessible::installFactory(logListFactory); });
}

LogListAccessible::LogListAccessible(LogListView *view) : QAccessibleWidget(view, QAccessible::List)
{
}

LogListAccessible::~LogListAccessible()
{
    // Deletes the row interfaces this list registered.
    forgetRows();
}

LogListView *LogListAccessible::view() const
{
    return static_cast<LogListView *>(widget());
}

void LogListAccessible::forgetRows() const
{
    // The hash is taken out first, so m_rows is already empty while the interfaces are deleted.
    const QHash<int, QAccessible::Id> rows = std::exchange(m_rows, {});
    for (const QAccessible::Id id : rows)
        QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface *LogListAccessible::rowItem(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    // A row that was asked for before gets the same registered interface back.
    if (const auto found = m_rows.constFind(row); found != m_rows.cend())
        return QAccessible::accessibleInterface(*found);
    if (m_rows.size() >= RowsRemembered)
        forgetRows();
    QAccessibleInterface *item = new LogListRowAccessible(view(), row);
    // QAccessible owns the registered interface; only its id is kept.
    m_rows.insert(row, QAccessible::registerAccessibleInterface(item));
    return item;
}

int LogListAccessible::rowCount() const
{
    const QAbstractItemModel *model = view()->model();
    return model ? model->rowCount() : 0;
}

int LogListAccessible::childCount() const
{
    const int first = view()->firstVisibleRow();
    // The rows in view, cut at the end of the model: with 100 rows, the first visible at 95 and 20
    // visible, there are 5 children. There are none if the first visible row is past the end.
    return qBound(0, rowCount() - first, view()->visibleRows());
}

QAccessibleInterface *LogListAccessible::child(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    return rowItem(view()->firstVisibleRow() + index);
}

int LogListAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        if (QAccessible::accessibleInterface(it.value()) == child) {
            // The index is relative to the first visible row; a remembered row that has scrolled
            // out of view gives -1.
            const int index = it.key() - view()->firstVisibleRow();
            return index >= 0 && index < childCount() ? index : -1;
        }
    }
    return -1;
}

QAccessibleInterface *LogListAccessible::childAt(int x, int y) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(local);
    // The point must lie inside the viewport, not merely map to some row.
    return index.isValid() && view()->viewport()->rect().contains(local) ? rowItem(index.row()) : nullptr;
}

QAccessibleInterface *LogListAccessible::focusChild() const
{
    const QModelIndex current = view()->currentIndex();
    return view()->hasFocus() && current.isValid() ? rowItem(current.row()) : nullptr;
}

void *LogListAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The table interface is what gives a screen reader the full row count and cellAt, beyond the
    // visible children.
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessibleInterface *LogListAccessible::cellAt(int row, int column) const
{
    // The table has only column 0.
    return column == 0 ? rowItem(row) : nullptr;
}

QString LogListAccessible::rowDescription(int row) const
{
    // Rows are described by their number counted from 1.
    return QString::number(row + 1);
}

int LogListAccessible::selectedRowCount() const
{
    const QItemSelectionModel *selection = view()->selectionModel();
    if (!selection)
        return 0;
    qint64 count = 0;
    for (const QItemSelectionRange &range : selection->selection())
        count += range.height();
    // The range heights are summed in 64 bits and capped at the largest int.
    return int(qMin<qint64>(count, std::numeric_limits<int>::max()));
}

QList<int> LogListAccessible::selectedRows() const
{
    QList<int> rows;
    const QItemSelectionModel *selection = view()->selectionModel();
    if (!selection)
        return rows;
    // Only selected rows in view are listed; they are sorted because selection ranges come in
    // selection order, not row order.
    const int first = view()->firstVisibleRow();
    const int last = first + childCount() - 1;
    for (const QItemSelectionRange &range : selection->selection()) {
        for (int row = qMax(range.top(), first); row <= qMin(range.bottom(), last); ++row)
            rows << row;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

QList<QAccessibleInterface *> LogListAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    for (const int row : selectedRows())
        cells << rowItem(row);
    return cells;
}

bool LogListAccessible::isRowSelected(int row) const
{
    const QAbstractItemModel *model = view()->model();
    return model && view()->selectionModel()
        && view()->selectionModel()->isSelected(model->index(row, 0));
}

bool LogListAccessible::selectRow(int row)
{
    const QAbstractItemModel *model = view()->model();
    if (!model || !view()->selectionModel() || row < 0 || row >= rowCount())
        return false;
    // Select adds this row and keeps any rows already selected.
    view()->selectionModel()->select(model->index(row, 0), QItemSelectionModel::Select);
    return true;
}

bool LogListAccessible::unselectRow(int row)
{
    const QAbstractItemModel *model = view()->model();
    if (!model || !view()->selectionModel() || row < 0 || row >= rowCount())
        return false;
    view()->selectionModel()->select(model->index(row, 0), QItemSelectionModel::Deselect);
    return true;
}

// An insertion at the end keeps every existing row number, so the remembered rows stay valid.
void LogListAccessible::modelChange(QAccessibleTableModelChangeEvent *event)
{
    // Rows only ever come at the end; a reset or a removal renumbers them.
    if (event->modelChangeType() != QAccessibleTableModelChangeEvent::RowsInserted)
        forgetRows();
}

} // namespace rill
