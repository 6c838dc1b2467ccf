/*
 * Shows a list model whose rows all share one height: the vertical scroll bar's value is the first
 * row in view, so each position, selection and repaint is worked out from that value and the row
 * height, and only the rows in view are painted. The widest row painted so far sets the horizontal
 * scroll range. Copy and Save As each take a snapshot of the model into a shared Job, run it on a
 * std::thread, and post a queued call back to the view's thread, which joins the thread and
 * reports the outcome. While a save runs, a timer polls the job's progress counters into a
 * progress dialog.
 */
#include "loglistview.h"

#include "bytelistmodel.h"
#include "loglistaccessible.h"
#include "qtdialogs.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QMetaMethod>
#include <QPainter>
#include <QProgressDialog>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <limits>
#include <system_error>
#include <thread>

namespace rill {

namespace {

// The progress dialog runs from 0 to this; showProgress maps done/total onto it, e.g. 3 of 8 gives
// 375.
constexpr int ProgressSteps = 1000;
constexpr int ProgressShownAfterMs = 300;

// English grouping whatever the system locale: 1234567 gives "1,234,567".
QString number(qint64 n)
{
    return QLocale(QLocale::English).toString(n);
}

// 1 gives "1 item", 0 gives "0 items", 2500 gives "2,500 items".
QString itemsText(qint64 n)
{
    return number(n) + (n == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

// Draws a row's text only as far as the viewport can show it (a row may hold thousands of
// characters, of which a screen shows a hundred or two), and measures a row by the advances of
// its characters rather than by a text layout, so painting a screen of long rows stays quick.
// Kerning is left out of the measure; a character's width of slack makes up for it.
class LogRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Width is slack, plus two margins, plus each character's advance: Latin-1 characters come
    // from the cached table, others are measured one at a time. E.g. ten characters of advance 7
    // with slack 12 and margins of 3 give 12 + 6 + 70 = 88. The width is capped at 1 << 24 so it
    // fits the int of QSize, and the height is the font's height alone.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Advances &advances = advancesFor(option.font);
        const QString text = index.data(Qt::DisplayRole).toString();
        qint64 width = advances.slack + 2 * textMargin(option);
        for (const QChar c : text)
            width += c.unicode() < 256 ? advances.latin1[c.unicode()] : advances.metrics.horizontalAdvance(c);
        return QSize(int(qMin<qint64>(width, 1 << 24)), advances.metrics.height());
    }

protected:
    // Cuts the text to what the viewport can show, so the base painter never lays out thousands of
    // hidden characters; with no scroll-area widget the text is left whole.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideNone; // the row is as wide as its text
        const auto *view = qobject_cast<const QAbstractScrollArea *>(option->widget);
        if (!view)
            return;
        // The row starts left of the viewport by the horizontal scroll offset.
        const int shownWidth = view->viewport()->width() - option->rect.left();
        // Counting by the narrowest advance keeps more characters than fit, never fewer; the 2
        // extra cover characters cut by either edge. E.g. viewport 800, row scrolled 200 left
        // (rect.left -200), narrowest 5: (800 + 200) / 5 + 2 = 202 characters kept.
        const qsizetype shown = shownWidth / advancesFor(option->font).narrowest + 2;
        if (option->text.size() > shown)
            option->text.truncate(shown);
    }

private:
    // Measurements for one font, rebuilt whenever the font in use changes.
    struct Advances
    {
        QFont font;
        QFontMetrics metrics{QFont()};
        int latin1[256] = {};
        int narrowest = 1; // of the printable ones, at least 1
        int slack = 0;
    };

    // Qt's item painter insets text by the focus frame margin plus one on each side, so the
    // measure adds the same; without a widget the application style is asked.
    static int textMargin(const QStyleOptionViewItem &option)
    {
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    }

    // A one-entry cache: the first call, and any call with another font, measures all 256 Latin-1
    // code points again.
    const Advances &advancesFor(const QFont &font) const
    {
        if (!m_advances || m_advances->font != font) {
            auto advances = std::make_unique<Advances>();
            advances->font = font;
            advances->metrics = QFontMetrics(font);
            int least = std::numeric_limits<int>::max();
            for (int c = 0; c < 256; ++c) {
                advances->latin1[c] = advances->metrics.horizontalAdvance(QChar(c));
                // Control characters (below 0x20 and 0x7f to 0x9f) are left out of the least
                // advance, so they cannot push the bound below what printed text needs; qMax below
                // still keeps the divisor at least 1.
                if ((c >= 0x20 && c < 0x7f) || c >= 0xa0)
                    least = qMin(least, advances->latin1[c]);
            }
            advances->narrowest = qMax(1, least);
            advances->slack = advances->metrics.maxWidth();
            m_advances = std::move(advances);
        }
        return *m_advances;
    }

    // Mutable because it is filled lazily from the const sizeHint and initStyleOption.
    mutable std::unique_ptr<Advances> m_advances;
};

} // namespace

// A save or a copy under way on a thread of its own, reading a snapshot of the list.
struct LogListView::Job
{
    enum class Kind { Save, Copy };
    Kind kind = Kind::Save;
    LogSnapshot snapshot;
    QList<ItemRange> ranges;
    QString path;
    OutputFormat format = OutputFormat::Text;
    ByteListModel::DisplayMode mode = ByteListModel::DisplayMode::Text;
    qint64 wanted = 0; // items asked for
    // Shared with the worker: the GUI thread sets cancel and reads the done and total counters
    // while the save writes them.
    SaveProgress progress;
    SaveResult result;
    // Filled by a copy only; result is filled by a save only.
    QString text;
    // Items actually taken; below wanted when CopyLimit stopped the copy, which finishCopy
    // reports.
    qint64 copied = 0;
    // Joined on the view's thread, by the posted finish call or by the destructor.
    std::thread thread;

    // Runs on the worker thread and touches only this job's own fields and its snapshot.
    void run()
    {
        if (kind == Kind::Save)
            result = saveLog(snapshot, ranges, path, format, &progress);
        else
            text = QString::fromUtf8(ByteListModel::shownText(snapshot, ranges, mode, CopyLimit, &copied));
    }
};

// Its own QtDialogs serves until setDialogs names others; the menu is built before any model is
// set.
LogListView::LogListView(QWidget *parent) : QAbstractItemView(parent)
{
    installLogListAccessibility();
    // Scrolling by item makes the vertical scroll bar's value a row number, which firstVisibleRow
    // and every row computation rely on.
    setVerticalScrollMode(ScrollPerItem);
    setHorizontalScrollMode(ScrollPerPixel);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(ExtendedSelection);
    setItemDelegate(new LogRowDelegate(this));
    setContextMenuPolicy(Qt::DefaultContextMenu);
    m_ownDialogs = std::make_unique<QtDialogs>(this);
    m_dialogs = m_ownDialogs.get();
    buildMenu();
}

// A job still running is told to cancel and waited for, so no thread is left running its job after
// the view is destroyed.
LogListView::~LogListView()
{
    for (const std::shared_ptr<Job> &job : {m_save, m_copyJob}) {
        if (job && job->thread.joinable()) {
            job->progress.cancel = true;
            job->thread.join();
        }
    }
}

// Each action gets an object name, so it can be found with findChild as well as through the
// accessors.
void LogListView::buildMenu()
{
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("listMenu"));
    const auto add = [this](const char *name, const QString &text) {
        QAction *action = m_menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        return action;
    };
    m_copy = add("copyAction", QStringLiteral("&Copy"));
    m_saveAs = add("saveAsAction", QStringLiteral("&Save As\u2026"));
    m_clear = add("clearAction", QStringLiteral("C&lear"));
    m_menu->addSeparator();
    m_hex = add("hexAction", QStringLiteral("Show as &hex"));
    m_hex->setCheckable(true);
    m_follow = add("followAction", QStringLiteral("&Follow new items"));
    m_follow->setCheckable(true);
    m_follow->setChecked(true);
    m_menu->addSeparator();
    m_statistics = add("statisticsAction", QStringLiteral("S&tatistics\u2026"));
    // Queued, so the menu has closed before a box or a window opens.
    connect(m_copy, &QAction::triggered, this, &LogListView::copySelection, Qt::QueuedConnection);
    connect(m_saveAs, &QAction::triggered, this, &LogListView::saveAs, Qt::QueuedConnection);
    connect(m_clear, &QAction::triggered, this, &LogListView::clearList);
    // Hex and text rows differ in width, so the widest-row record starts again at 0 and paintEvent
    // grows it back.
    connect(m_hex, &QAction::toggled, this, [this](bool on) {
        if (ByteListModel *model = list()) {
            model->setDisplayMode(on ? ByteListModel::DisplayMode::Hex : ByteListModel::DisplayMode::Text);
            m_contentWidth = 0;
            updateGeometries();
            viewport()->update();
        }
    });
    connect(m_statistics, &QAction::triggered, this, &LogListView::statisticsRequested,
            Qt::QueuedConnection);
}

void LogListView::setDialogs(Dialogs *dialogs)
{
    // Passing nullptr goes back to the view's own QtDialogs.
    m_dialogs = dialogs ? dialogs : m_ownDialogs.get();
}

// Moves the cleared() forwarding from the old model to the new one. The hex action is set under a
// signal blocker, so its toggled handler does not set the display mode back on the model.
void LogListView::setModel(QAbstractItemModel *model)
{
    if (ByteListModel *old = list())
        disconnect(old, &ByteListModel::cleared, this, &LogListView::cleared);
    QAbstractItemView::setModel(model);
    if (ByteListModel *now = list()) {
        connect(now, &ByteListModel::cleared, this, &LogListView::cleared);
        const QSignalBlocker blocker(m_hex);
        m_hex->setChecked(now->displayMode() == ByteListModel::DisplayMode::Hex);
    }
}

ByteListModel *LogListView::list() const
{
    // Null when there is no model or it is not a ByteListModel; the menu actions then stay
    // disabled.
    return qobject_cast<ByteListModel *>(model());
}

bool LogListView::isFollowing() const
{
    return !m_follow || m_follow->isChecked(); // on from the start
}

void LogListView::setFollowing(bool on)
{
    m_follow->setChecked(on);
}

int LogListView::firstVisibleRow() const
{
    return verticalScrollBar()->value();
}

int LogListView::rowCount() const
{
    return model() ? model()->rowCount(rootIndex()) : 0;
}

// One height for every row; each row, position and scroll computation divides or multiplies by it.
int LogListView::rowHeight() const
{
    return fontMetrics().height() + 2;
}

// Counts only whole rows: a 100-pixel viewport with 18-pixel rows gives 5.
int LogListView::visibleRows() const
{
    return qMax(1, viewport()->height() / rowHeight());
}

// y is in viewport pixels: y 40 with rows of 18 and first row 100 gives 102. Integer division
// truncates toward zero, so small negative y also lands on the first row, which indexAt rejects.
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

// The rect is at least as wide as the viewport, so a selected row is highlighted across the view,
// and it is shifted left by the horizontal scroll.
QRect LogListView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    // A row far off screen gets a place far off screen, in pixels that fit an int.
    constexpr qint64 FarOff = 1 << 24;
    // E.g. a row ten million below the first, with rows of 18 pixels, is 180,000,000 down and is
    // clamped to 16,777,216.
    const qint64 top = qint64(index.row() - firstVisibleRow()) * rowHeight();
    return QRect(-horizontalOffset(), int(qBound(-FarOff, top, FarOff)),
                 qMax(m_contentWidth, viewport()->width()), rowHeight());
}

// The scroll bar clamps its value to its range, so results below 0 near the top end at row 0.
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
    // E.g. first 100, 20 rows in view, row 125: the value becomes 106, making row 125 the last one
    // in view.
    case EnsureVisible:
        if (row < first)
            verticalScrollBar()->setValue(row);
        else if (row >= first + rows)
            verticalScrollBar()->setValue(row - rows + 1);
        break;
    }
}

// New content may be narrower, so the widest-row record is dropped; screen readers are told the
// model was reset.
void LogListView::reset()
{
    QAbstractItemView::reset();
    m_contentWidth = 0;
    updateGeometries();
    if (QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::ModelReset);
        QAccessible::updateAccessibility(&event);
    }
}

// Modifiers are ignored. With no current row the move starts from row 0, and the result is
// clamped: row 3 moved a page up with 20 rows in view goes to -17, then 0.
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

// Every row is shown; nothing is hidden.
bool LogListView::isIndexHidden(const QModelIndex &) const
{
    return false;
}

// The rect is in viewport pixels; both edges become rows clamped to the list, and one contiguous
// run of rows is selected. E.g. y 10 to 50 with rows of 18 from row 0 selects rows 0 to 2.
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

// Only the part of each range in view is returned; last counts the partly shown row below the
// whole ones.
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
    // A view at its last row stays there while following, also when the viewport shrinks (the
    // horizontal scroll bar appearing for a wide row) or more rows come.
    const bool atBottom = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    const int rows = visibleRows();
    // The highest value puts the last row at the bottom of the view: 1000 rows with 20 in view
    // give a range of 0 to 980.
    verticalScrollBar()->setRange(0, qMax(0, rowCount() - rows));
    // atBottom was read before setRange moved the maximum, so a view that was at the end follows
    // it to the new end.
    if (atBottom && isFollowing())
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(rows);
    // The horizontal range comes from the widest row painted so far, not from all rows.
    horizontalScrollBar()->setRange(0, qMax(0, m_contentWidth - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    // A single horizontal step is four average characters.
    horizontalScrollBar()->setSingleStep(fontMetrics().averageCharWidth() * 4);
    QAbstractItemView::updateGeometries();
}

// Row positions are read from the scroll bars at paint time, so any scroll is a full repaint and
// the deltas are not needed.
void LogListView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void LogListView::resizeEvent(QResizeEvent *event)
{
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
}

void LogListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                              const QList<int> &roles)
{
    // The base class would ask for the place of every changed row, millions of them when the
    // whole list changes its look (hex view); rows of one height need only a repaint.
    if (topLeft.isValid() && bottomRight.isValid()
        && bottomRight.row() - topLeft.row() > visibleRows()) {
        viewport()->update();
        return;
    }
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

void LogListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QScrollBar *bar = verticalScrollBar();
    // Read before the base class and updateGeometries change the range, or a view at the end would
    // no longer count as at the end.
    const bool atBottom = bar->value() >= bar->maximum();
    QAbstractItemView::rowsInserted(parent, start, end);
    updateGeometries();
    if (atBottom && isFollowing())
        bar->setValue(bar->maximum()); // at the newest item, as it was before
    // New rows that start below the rows in view change nothing on screen; the scroll bar already
    // reflects them.
    if (start <= firstVisibleRow() + visibleRows())
        viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::RowsInserted);
        event.setFirstRow(start);
        event.setLastRow(end);
        QAccessible::updateAccessibility(&event);
    }
}

void LogListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // Removal shifts every row in view, so the whole viewport is repainted.
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    viewport()->update();
}

void LogListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QAbstractItemView::currentChanged(current, previous);
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        // The rows in view are the accessible children; the current one is brought into view.
        const int child = current.row() - firstVisibleRow();
        if (child >= 0 && child < visibleRows()) {
            QAccessibleEvent event(this, QAccessible::Focus);
            event.setChild(child);
            QAccessible::updateAccessibility(&event);
        }
    }
}

void LogListView::keyPressEvent(QKeyEvent *event)
{
    const bool menuKey = event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier;
    const bool shiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (menuKey || shiftF10) {
        // Starts the clock that contextMenuEvent checks, so a menu event that follows this key
        // within 500 ms is dropped.
        m_keyMenuShown.start();
        showMenu(keyboardMenuPosition());
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copySelection(); // all the selected items, not the current one alone
        event->accept();
        return;
    }
    QAbstractItemView::keyPressEvent(event);
}

void LogListView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse) {
        showMenu(event->globalPos());
        return;
    }
    // The window system may turn the Menu key into a menu event of its own besides the key.
    if (m_keyMenuShown.isValid() && m_keyMenuShown.elapsed() < 500)
        return;
    showMenu(keyboardMenuPosition());
}

// The menu opens under the current row, 8 pixels in, when that row is in view, otherwise 8 pixels
// into the viewport's top-left corner.
QPoint LogListView::keyboardMenuPosition() const
{
    const QRect current = visualRect(currentIndex());
    if (current.isValid() && viewport()->rect().intersects(current))
        return viewport()->mapToGlobal(QPoint(current.left() + 8, current.bottom()));
    return viewport()->mapToGlobal(QPoint(8, 8));
}

// Save As stays off while a save runs; Statistics is on only while some receiver is connected to
// statisticsRequested.
void LogListView::updateActions()
{
    const ByteListModel *model = list();
    m_copy->setEnabled(model && !selectedItems().isEmpty());
    m_saveAs->setEnabled(model && model->count() > 0 && !isSaving());
    m_clear->setEnabled(model != nullptr);
    m_hex->setEnabled(model != nullptr);
    m_statistics->setEnabled(isSignalConnected(QMetaMethod::fromSignal(&LogListView::statisticsRequested)));
}

// Returns when the menu is already open, a second way of keeping the key press and its menu event
// from showing it twice.
void LogListView::showMenu(const QPoint &globalPosition)
{
    if (m_menu->isVisible())
        return;
    updateActions();
    m_menu->popup(globalPosition);
}

// Each selected block becomes a half-open range, top to bottom + 1, widened to qint64 before
// adding; normalizedRanges then fits them to the model's item rows.
QList<ItemRange> LogListView::selectedItems() const
{
    const ByteListModel *model = list();
    if (!model || !selectionModel())
        return {};
    QList<ItemRange> ranges;
    for (const QItemSelectionRange &range : selectionModel()->selection())
        ranges << ItemRange{range.top(), qint64(range.bottom()) + 1};
    return normalizedRanges(ranges, model->itemRows());
}

// Sums the half-open ranges: {0,3} and {5,6} give 4.
static qint64 itemsIn(const QList<ItemRange> &ranges)
{
    qint64 n = 0;
    for (const ItemRange &range : ranges)
        n += range.end - range.first;
    return n;
}

// Only one copy runs at a time; a request during one is dropped. The snapshot is taken here, so
// the worker reads a fixed view while the list keeps growing.
void LogListView::copySelection()
{
    ByteListModel *model = list();
    const QList<ItemRange> ranges = selectedItems();
    if (!model || ranges.isEmpty() || m_copyJob)
        return;
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Copy;
    job->snapshot = model->snapshot();
    job->ranges = ranges;
    job->mode = model->displayMode();
    job->wanted = itemsIn(ranges);
    m_copyJob = job;
    startJob(job);
}

// The title follows saveTo's rule: a selection of more than one item is saved, otherwise the whole
// list. The folder is remembered only once the name has a known extension.
void LogListView::saveAs()
{
    ByteListModel *model = list();
    if (!model || isSaving() || model->count() == 0)
        return;
    const QList<ItemRange> selected = selectedItems();
    const qint64 items = itemsIn(selected);
    const QString title = items > 1 ? QStringLiteral("Save %1 selected items").arg(number(items))
                                    : QStringLiteral("Save all %1").arg(itemsText(model->count()));
    const QString folder = m_saveFolder.isEmpty() ? QDir::homePath() : m_saveFolder;
    const QString path = m_dialogs->saveFile(folder, title, saveFilter());
    if (path.isEmpty())
        return;
    if (!saveFormatFor(path)) {
        m_dialogs->message(Dialogs::Icon::Exclamation, QStringLiteral("Save As"),
                           QStringLiteral("Give the file the extension of its form: .txt for text "
                                          "lines, .bin for the raw bytes, .jsonl for JSON lines."));
        return;
    }
    m_saveFolder = QFileInfo(path).absolutePath();
    saveTo(path);
}

// A selection of one item or none saves the whole list, from 0 to the snapshot's count.
bool LogListView::saveTo(const QString &path)
{
    ByteListModel *model = list();
    const std::optional<OutputFormat> format = saveFormatFor(path);
    if (!model || isSaving() || !format)
        return false;
    const QList<ItemRange> selected = selectedItems();
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Save;
    job->snapshot = model->snapshot();
    job->ranges = itemsIn(selected) > 1 ? selected : QList<ItemRange>{{0, job->snapshot.count()}};
    job->wanted = itemsIn(job->ranges);
    job->path = path;
    job->format = *format;
    m_save = job;

    auto *progress = new QProgressDialog(
        QStringLiteral("Saving %1 to %2…").arg(itemsText(job->wanted), QFileInfo(path).fileName()),
        QStringLiteral("Cancel"), 0, ProgressSteps, this);
    progress->setObjectName(QStringLiteral("saveProgress"));
    progress->setWindowTitle(QStringLiteral("Save As"));
    progress->setWindowModality(Qt::NonModal); // the window goes on meanwhile
    // Without these, reaching the maximum would hide or reset the dialog before finishSave removes
    // it.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(ProgressShownAfterMs); // a quick save shows nothing
    progress->setValue(0);
    connect(progress, &QProgressDialog::canceled, this, &LogListView::cancelSave);
    // The timer is a child of the dialog, so it stops and goes when the dialog is deleted.
    auto *ticker = new QTimer(progress);
    connect(ticker, &QTimer::timeout, this, &LogListView::showProgress);
    // Every 100 ms the counters are read from the job; the worker sends no signals of its own.
    ticker->start(100);
    m_progress = progress;
    updateActions();
    startJob(job);
    return true;
}

bool LogListView::isSaving() const
{
    return m_save != nullptr;
}

void LogListView::cancelSave()
{
    if (m_save)
        m_save->progress.cancel = true;
}

void LogListView::showProgress()
{
    if (!m_save || !m_progress)
        return;
    const qint64 total = m_save->progress.total.load();
    const qint64 done = m_save->progress.done.load();
    m_progress->setValue(total > 0 ? int(double(done) / double(total) * ProgressSteps) : 0);
}

// The worker runs the job, then posts a queued call to the view's thread, where the thread is
// joined (its work is done, so the join returns at once) and the finish method runs. Each lambda
// holds the shared_ptr, so the job outlives the reset of m_save or m_copyJob.
void LogListView::startJob(std::shared_ptr<Job> job)
{
    try {
        job->thread = std::thread([this, job] {
            job->run();
            QMetaObject::invokeMethod(this, [this, job] {
                // A std::thread must be joined before it is destroyed, or std::terminate is
                // called.
                job->thread.join();
                if (job->kind == Job::Kind::Save)
                    finishSave(job);
                else
                    finishCopy(job);
            }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        // No thread to be had: said as a failure of the save or copy.
        job->result.outcome = SaveResult::Outcome::Failed;
        job->result.error = error.code().value();
        job->result.errorText = QString::fromLocal8Bit(error.what());
        QMetaObject::invokeMethod(this, [this, job] {
            if (job->kind == Job::Kind::Save)
                finishSave(job);
            else
                finishCopy(job);
        }, Qt::QueuedConnection);
    }
}

// m_save is reset first, so isSaving is false and updateActions enables Save As again before any
// box opens. m_progress is a QPointer, so deleting it when the dialog is already gone does
// nothing.
void LogListView::finishSave(const std::shared_ptr<Job> &job)
{
    m_save.reset();
    // Gone before a box says how the save ended: a deferred delete would wait for the box's own
    // event loop to end, the progress drawn over it meanwhile.
    delete m_progress;
    updateActions();
    const SaveResult result = job->result;
    if (result.outcome == SaveResult::Outcome::Failed) {
        m_dialogs->message(Dialogs::Icon::Critical, QStringLiteral("Save As"),
                           QStringLiteral("The list was not saved.\n%1\nNo file was left under "
                                          "that name.").arg(result.errorText));
    }
    emit saveFinished(result);
}

// The clipboard is set on the view's thread; a copy that stopped short of wanted is reported with
// both counts.
void LogListView::finishCopy(const std::shared_ptr<Job> &job)
{
    m_copyJob.reset();
    if (job->copied > 0)
        QGuiApplication::clipboard()->setText(job->text); // made on the copying thread
    if (job->copied < job->wanted) {
        m_dialogs->message(Dialogs::Icon::Information, QStringLiteral("Copy"),
                           QStringLiteral("Copied %1 of the %2 selected: the clipboard takes up to "
                                          "64 MiB. Save As\u2026 writes any number of items.")
                               .arg(itemsText(job->copied), number(job->wanted)));
    }
    emit copyFinished(job->copied);
}

void LogListView::clearList()
{
    if (ByteListModel *model = list())
        model->clear(); // its cleared() is this view's
}

// With no rows, last is -1, so the loop never reaches model(), which may then be null. The
// selected and focus states are cleared for each row before they are set, since one option is
// reused across rows.
void LogListView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const int count = rowCount();
    const int first = firstVisibleRow();
    // One row past the whole rows, so the partly shown row at the bottom is painted too.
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
    // m_contentWidth only grows here, so the horizontal range is updated just when a wider row
    // comes into view.
    if (widest != m_contentWidth) {
        m_contentWidth = widest; // grows as wider rows come into view
        updateGeometries();
    }
}

} // namespace rill
