#pragma once

#include "logexport.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QPointer>
#include <memory>

class QMenu;
class QProgressDialog;

namespace rill {

class ByteListModel;
class Dialogs;
class QtDialogs;

// A list box view for logs that only grow: every row has the same height, so inserting rows
// costs nothing beyond a scroll-bar update and painting touches only the visible rows. Millions
// of rows stay quick to scroll, where QListView lays out every row on each insertion.
// Selection (extended: Shift and Ctrl extend it) and keyboard navigation work as in any item
// view. Its delegate draws a row's text only as far as the viewport shows it and measures rows
// by their characters' advances, so a screen of rows of thousands of characters paints in a few
// milliseconds.
//
// Over a ByteListModel it has a context menu (right click, the Menu key or Shift+F10):
//   &Copy            the selected items as shown, one a line, up to CopyLimit bytes (Ctrl+C too)
//   &Save As…        the whole list, or the selection where it holds more than one item, as
//                    text (.txt), raw bytes (.bin) or JSON lines (.jsonl); written on a thread of
//                    its own from a snapshot, with a progress dialog and Cancel after a moment,
//                    while the list goes on taking items; one save at a time
//   C&lear           empties the list, gives its disk space back and restarts a stopped list
//   Show as &hex     the rows as a hex dump line each
//   &Follow new items  on: while the view shows the last row it stays at the newest item, as a
//                    terminal does; scrolled up, it stays where it is
//   S&tatistics…     emits statisticsRequested(); enabled where something listens
// Its boxes go through a Dialogs (Qt's, on the view's window, unless setDialogs gives others).
//
// Screen readers see it as a list: its row count, and the rows in view as list items with their
// text (see loglistaccessible.h).
class LogListView : public QAbstractItemView
{
    Q_OBJECT
public:
    static constexpr qint64 CopyLimit = qint64(64) << 20;

    explicit LogListView(QWidget *parent = nullptr);
    ~LogListView() override;

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    void reset() override;
    void setModel(QAbstractItemModel *model) override;

    int firstVisibleRow() const;
    int visibleRows() const; // rows that fit wholly in the viewport, at least 1

    void setDialogs(Dialogs *dialogs); // nullptr: Qt's own again
    QMenu *contextMenu() const { return m_menu; }
    QAction *copyAction() const { return m_copy; }
    QAction *saveAsAction() const { return m_saveAs; }
    QAction *clearAction() const { return m_clear; }
    QAction *hexAction() const { return m_hex; }
    QAction *followAction() const { return m_follow; }
    QAction *statisticsAction() const { return m_statistics; }

    bool isFollowing() const;
    void setFollowing(bool on);

    // The items the menu's Copy and Save As take: the selected ones, or every item where none
    // is selected (Copy: none); the notice row is no item.
    QList<ItemRange> selectedItems() const;

    // Saves the selection (more than one item) or else the whole list to path in the form its
    // extension names, as Save As does after its dialog; false where a save is already running,
    // the name has no known extension or there is no list. finished() follows.
    bool saveTo(const QString &path);
    bool isSaving() const;
    void cancelSave();

public Q_SLOTS:
    void copySelection();
    void saveAs();
    void clearList();

Q_SIGNALS:
    void statisticsRequested();
    void cleared(); // the list was emptied, by the menu or otherwise
    void saveFinished(const rill::SaveResult &result);
    void copyFinished(qint64 items);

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
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

private:
    struct Job;
    ByteListModel *list() const;
    int rowCount() const;
    int rowHeight() const;
    int rowAt(int y) const;
    void buildMenu();
    void updateActions();
    void showMenu(const QPoint &globalPosition);
    QPoint keyboardMenuPosition() const;
    void startJob(std::shared_ptr<Job> job);
    void finishSave(const std::shared_ptr<Job> &job);
    void finishCopy(const std::shared_ptr<Job> &job);
    void showProgress();

    int m_contentWidth = 0; // the widest row painted so far
    QMenu *m_menu = nullptr;
    QAction *m_copy = nullptr;
    QAction *m_saveAs = nullptr;
    QAction *m_clear = nullptr;
    QAction *m_hex = nullptr;
    QAction *m_follow = nullptr;
    QAction *m_statistics = nullptr;
    std::unique_ptr<QtDialogs> m_ownDialogs;
    Dialogs *m_dialogs = nullptr;
    QString m_saveFolder; // where the last save went
    std::shared_ptr<Job> m_save;
    std::shared_ptr<Job> m_copyJob;
    QPointer<QProgressDialog> m_progress;
    QElapsedTimer m_keyMenuShown; // a menu opened by a key, against a second for the same key
};

} // namespace rill
