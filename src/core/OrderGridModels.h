#pragma once
// The Orders and Positions grids: table models that hold no data of their own and build each
// cell's text from the order or position table on demand, and the views the controller
// window embeds on its Orders and Positions pages.
#include <QAbstractTableModel>
#include <QTableView>

#include <mutex>
#include <optional>
#include <string>

#include "core/CVOrderServerDBUnit.h"

// What both grids share: no data of their own, a row count read from the table at each
// refresh, and each cell's text built under the table's lock when the view asks for it.
class TListGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The controller's lock around the table must outlive the model.
    TListGridModel(int columns, std::recursive_mutex& lock, QObject* parent);

    // Reads the table's count as the row count and drops every cell, so each is asked for
    // again. Rows come and go at the end, so the view keeps its current row and scroll position.
    void Refresh();

    // The text of a cell, column and row from 1; nothing outside the grid or the table
    // (the table may have grown since the row count was set).
    std::optional<std::string> CellLoaded(int column, int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

protected:
    // Called with the lock held.
    virtual int TableCount() const = 0;
    // Called with the lock held, for a row and column inside the grid.
    virtual std::optional<std::string> CellAt(int column, int row) const = 0;
    virtual const char* HeadingOf(int column) const = 0;

private:
    const int columns_;
    std::recursive_mutex& lock_;
    int rows_ = 0;
};

// Orders, newest first: row r (from 1) shows the order at position count - r.
class TOrdersGridModel : public TListGridModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 11;

    // The table and the controller's lock around it must outlive the model.
    TOrdersGridModel(TCVOrderServerDB& orders, std::recursive_mutex& orderLock, QObject* parent = nullptr);

    // The text of one column (from 1) for an order.
    static std::string CellText(const TCVOrderServerItem& order, int column);
    static const char* Heading(int column);
    // Width in pixels, 0 where the grid's default applies.
    static int ColumnWidth(int column);

protected:
    int TableCount() const override;
    std::optional<std::string> CellAt(int column, int row) const override;
    const char* HeadingOf(int column) const override { return Heading(column); }

private:
    TCVOrderServerDB& orders_;
};

// Positions, oldest first: row r (from 1) shows the position at position r - 1.
class TPositionsGridModel : public TListGridModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 5;

    TPositionsGridModel(TCVOrderServerPositionDB& positions, std::recursive_mutex& positionsLock,
                        QObject* parent = nullptr);

    static std::string CellText(const TCVOrderServerPosition& position, int column, int row);
    static const char* Heading(int column);
    static int ColumnWidth(int column);

protected:
    int TableCount() const override;
    std::optional<std::string> CellAt(int column, int row) const override;
    const char* HeadingOf(int column) const override { return Heading(column); }

private:
    TCVOrderServerPositionDB& positions_;
};

// A list-mode grid: whole rows selected, no editing, a narrow bar left of each row marking the
// current one, the vertical scroll bar always shown, the window's colour behind the rows, and
// optionally the first columns held in place when scrolled sideways.
class TGridView : public QTableView {
    Q_OBJECT
public:
    TGridView(QAbstractTableModel* model, int fixedColumns, QWidget* parent);
    // The columns that stay in place; nullptr when there are none.
    QTableView* FixedColumnsView() const { return fixed_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

private:
    void SetUpView(QTableView* view);
    void UpdateFixedGeometry();

    int fixedColumns_;
    QTableView* fixed_ = nullptr;
};

// The Orders page grid (Grid_Name): 11 columns, the first 3 held in place.
class TOrdersGrid : public TGridView {
    Q_OBJECT
public:
    TOrdersGrid(TCVOrderServerDB& orders, std::recursive_mutex& orderLock, QWidget* parent = nullptr);
    TOrdersGridModel* Model() const { return model_; }
    // The handler of WM_SRV_REFRESHORDERS.
    void Refresh() { model_->Refresh(); }

private:
    TOrdersGridModel* model_;
};

// The Positions page grid (Grid_Positions): 5 columns.
class TPositionsGrid : public TGridView {
    Q_OBJECT
public:
    TPositionsGrid(TCVOrderServerPositionDB& positions, std::recursive_mutex& positionsLock, QWidget* parent = nullptr);
    TPositionsGridModel* Model() const { return model_; }
    // The handler of WM_SRV_REFRESHPOSITIONS.
    void Refresh() { model_->Refresh(); }

private:
    TPositionsGridModel* model_;
};
