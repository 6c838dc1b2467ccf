#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

namespace rill {

class LogListView;

// Registers, once per program, the accessibility interface of LogListView with QAccessible.
void installLogListAccessibility();

// What screen readers see of a LogListView: a list (role List) whose row count is the model's,
// given through the table interface (one column), and whose children are the rows in view, as
// list items named by their text. A list of millions of rows so costs a screen reader no more
// than a screenful; a row out of view is still reached through cellAt(). The selection is given
// by its count, and by the selected rows in view.
class LogListAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit LogListAccessible(LogListView *view);
    ~LogListAccessible() override;

    QAccessible::Role role() const override { return QAccessible::List; }
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    QAccessibleInterface *focusChild() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTableInterface
    QAccessibleInterface *cellAt(int row, int column) const override;
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int row) const override;
    int columnCount() const override { return 1; }
    int rowCount() const override;
    int selectedCellCount() const override { return selectedRowCount(); }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override;
    QList<QAccessibleInterface *> selectedCells() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override;
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent *event) override;

private:
    LogListView *view() const;
    QAccessibleInterface *rowItem(int row) const;
    void forgetRows() const;

    mutable QHash<int, QAccessible::Id> m_rows; // interfaces made for rows, at most a few screens
};

} // namespace rill
