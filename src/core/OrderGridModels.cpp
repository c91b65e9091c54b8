/*
 * Supplies the Orders and Positions grids: a shared table model that stores only a row count and
 * asks a subclass for each cell's text under the table's recursive lock, two subclasses that map
 * grid rows to table positions and format columns, and a table view that can lay a second view
 * over its left columns to hold them in place. Refresh is the only place the row count changes;
 * data, CellLoaded and the subclasses' CellAt run on demand as the view paints. The view and its
 * overlay share one model and one selection model, and signal connections keep column widths, row
 * heights and vertical scrolling in step.
 */
#include "core/OrderGridModels.h"

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QPalette>
#include <QScrollBar>

#include <cstdint>
#include <cstdlib>

namespace {

// No text gives an invalid QVariant, so the cell paints blank.
QVariant CellValue(const std::optional<std::string>& text)
{
    if (!text)
        return {};
    return QString::fromStdString(*text);
}

const char* const kOrderHeadings[] = {"#",           "Symbol",       "Action", "Size",   "Price",   "Time Frame",
                                      "Filled Size", "Filled Price", "Status", "Update", "Received"};
// A 0 entry keeps the view's default width: TOrdersGrid skips those columns when it sets widths.
const int kOrderWidths[] = {48, 66, 61, 52, 46, 0, 0, 0, 72, 95, 95};
const char* const kPositionHeadings[] = {"#", "Symbol", "Position", "Size", "Update"};
const int kPositionWidths[] = {47, 121, 93, 90, 111};

// The vertical header's width; UpdateFixedGeometry also counts it when placing the overlay.
constexpr int kRowBarWidth = 10;
// No column can be resized out of sight: a lost column could not be found again.
constexpr int kMinColumnWidth = 24;

} // namespace

// ---- Shared ----------------------------------------------------------------------------

TListGridModel::TListGridModel(int columns, std::recursive_mutex& lock, QObject* parent)
    : QAbstractTableModel(parent)
    , columns_(columns)
    , lock_(lock)
{
}

std::optional<std::string> TListGridModel::CellLoaded(int column, int row) const
{
    // Bounds are checked against the row count Refresh last set, before the lock is taken; CellAt
    // can still return nothing for a row the table does not have.
    if (row < 1 || row > rows_ || column < 1 || column > columns_)
        return std::nullopt;
    // Being recursive, the lock may already be held by this same thread without deadlocking.
    std::lock_guard guard(lock_);
    return CellAt(column, row);
}

void TListGridModel::Refresh()
{
    int count;
    {
        std::lock_guard guard(lock_);
        // Only the count is read under the lock; rows_ changes outside it, on the model's thread.
        count = TableCount();
    }
    // Rows change only at the end: with 3 rows, a count of 5 inserts rows 3 to 4 and a count of 1
    // removes rows 1 to 2.
    if (count > rows_) {
        beginInsertRows(QModelIndex(), rows_, count - 1);
        rows_ = count;
        endInsertRows();
    } else if (count < rows_) {
        beginRemoveRows(QModelIndex(), count, rows_ - 1);
        rows_ = count;
        endRemoveRows();
    }
    // Every remaining cell is reported changed, since entries already shown may have been
    // rewritten in place.
    if (rows_ > 0)
        emit dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
}

int TListGridModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int TListGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns_;
}

QVariant TListGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    switch (role) {
    // Model indexes count from 0, CellLoaded from 1.
    case Qt::DisplayRole: return CellValue(CellLoaded(index.column() + 1, index.row() + 1));
    case Qt::BackgroundRole:
        // Rows whose cells the table can supply are drawn on white.
        return CellLoaded(1, index.row() + 1) ? QVariant(QColor(255, 255, 255)) : QVariant();
    // Every cell, filled or not, is left-aligned and vertically centred.
    case Qt::TextAlignmentRole: return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default: return {};
    }
}

QVariant TListGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QString::fromLatin1(HeadingOf(section + 1));
    return {};
}

Qt::ItemFlags TListGridModel::flags(const QModelIndex& index) const
{
    // Selectable but never editable: no ItemIsEditable.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---- Orders ----------------------------------------------------------------------------

TOrdersGridModel::TOrdersGridModel(TCVOrderServerDB& orders, std::recursive_mutex& orderLock, QObject* parent)
    : TListGridModel(kColumns, orderLock, parent)
    , orders_(orders)
{
}

const char* TOrdersGridModel::Heading(int column)
{
    // A column outside 1..kColumns gets an empty heading rather than reading past the table.
    return column >= 1 && column <= kColumns ? kOrderHeadings[column - 1] : "";
}

int TOrdersGridModel::ColumnWidth(int column)
{
    return column >= 1 && column <= kColumns ? kOrderWidths[column - 1] : 0;
}

std::string TOrdersGridModel::CellText(const TCVOrderServerItem& o, int column)
{
    switch (column) {
    case 1: return std::to_string(o.OrderRefId);
    case 2: return o.SymbolText();
    case 3: return o.ActionText();
    case 4: return std::to_string(o.OrderSize);
    // Orders that carry no price show "-" instead of a zero.
    case 5: return o.CarriesPrice() ? FormatFixed4(o.OrderPrice) : "-";
    case 6: return OrderTimeFrameText(o.OrderTimeFrame);
    // Columns 7 and 8 show "-" until at least one unit is filled, so an unset FillPrice is never
    // shown.
    case 7: return o.FillSize >= 1 ? std::to_string(o.FillSize) : "-";
    case 8: return o.FillSize >= 1 ? FormatFixed4(o.FillPrice) : "-";
    case 9: return OrderStatusText(o.Status);
    // An UpdateTime of 0.0 means the order has not been updated yet.
    case 10: return o.UpdateTime != 0.0 ? FormatShortDateTime(o.UpdateTime) : "-";
    case 11: return FormatShortDateTime(o.ReceivedTime);
    default: return "";
    }
}

int TOrdersGridModel::TableCount() const
{
    return orders_.Count();
}

std::optional<std::string> TOrdersGridModel::CellAt(int column, int row) const
{
    // Newest first: with 10 orders, row 1 reads position 9 and row 10 position 0; a null result
    // leaves the cell empty.
    const TCVOrderServerItem* order = orders_.ItemAt(orders_.Count() - row);
    if (!order)
        return std::nullopt;
    return CellText(*order, column);
}

// ---- Positions -------------------------------------------------------------------------

TPositionsGridModel::TPositionsGridModel(TCVOrderServerPositionDB& positions, std::recursive_mutex& positionsLock,
                                         QObject* parent)
    : TListGridModel(kColumns, positionsLock, parent)
    , positions_(positions)
{
}

const char* TPositionsGridModel::Heading(int column)
{
    return column >= 1 && column <= kColumns ? kPositionHeadings[column - 1] : "";
}

int TPositionsGridModel::ColumnWidth(int column)
{
    return column >= 1 && column <= kColumns ? kPositionWidths[column - 1] : 0;
}

std::string TPositionsGridModel::CellText(const TCVOrderServerPosition& p, int column, int row)
{
    switch (column) {
    // The row number is the grid row, not a stored field.
    case 1: return std::to_string(row);
    case 2: return p.Symbol;
    // The size's sign decides the side; column 4 shows its magnitude.
    case 3: return p.PosSize > 0 ? "Long" : (p.PosSize < 0 ? "Short" : "Flat");
    // Widened first: the most negative size has no 32-bit absolute value.
    case 4: return std::to_string(std::llabs(static_cast<long long>(p.PosSize)));
    case 5: return FormatShortDateTime(p.LastUpdate);
    default: return "";
    }
}

int TPositionsGridModel::TableCount() const
{
    return positions_.Count();
}

std::optional<std::string> TPositionsGridModel::CellAt(int column, int row) const
{
    // Oldest first: row 1 reads position 0.
    const TCVOrderServerPosition* position = positions_.ItemAt(row - 1);
    if (!position)
        return std::nullopt;
    return CellText(*position, column, row);
}

// ---- Views -----------------------------------------------------------------------------

TGridView::TGridView(QAbstractTableModel* model, int fixedColumns, QWidget* parent)
    : QTableView(parent)
    , fixedColumns_(fixedColumns)
{
    // The view becomes the model's Qt parent, so the model is deleted with the view.
    model->setParent(this);
    setModel(model);
    // Set up before the overlay is built, which gets the same setup.
    SetUpView(this);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The row bar: an empty vertical header that marks the current row.
    verticalHeader()->setFixedWidth(kRowBarWidth);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setHighlightSections(true);

    // An overlay only when at least one column is left to scroll: 3 fixed of 11 gives one, 0 fixed
    // none.
    if (fixedColumns_ > 0 && fixedColumns_ < model->columnCount()) {
        // A second view over the same model and selection, laid over the left edge and
        // showing only the fixed columns, so they stay put when the grid scrolls sideways.
        fixed_ = new QTableView(this);
        fixed_->setModel(model);
        // One selection model, so a row selected in either view is highlighted in both.
        fixed_->setSelectionModel(selectionModel());
        SetUpView(fixed_);
        // Focus and keyboard stay with the main view; the overlay only mirrors it.
        fixed_->setFocusPolicy(Qt::NoFocus);
        fixed_->verticalHeader()->hide();
        fixed_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        fixed_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        fixed_->setHorizontalScrollMode(ScrollPerPixel);
        fixed_->setFrameShape(QFrame::NoFrame);
        // The overlay hides every column past the fixed ones; hiding sets their width to 0, which
        // SetUpView's minimum-width rule leaves alone.
        for (int c = fixedColumns_; c < model->columnCount(); ++c)
            fixed_->setColumnHidden(c, true);
        for (int c = 0; c < fixedColumns_; ++c)
            fixed_->setColumnWidth(c, columnWidth(c));
        // Row heights match so the overlay's rows line up with the grid's.
        fixed_->verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize());
        // The grid's cells lie below the overlay, which covers the fixed columns as they scroll
        // away underneath.
        viewport()->stackUnder(fixed_);
        fixed_->show();

        // Widths set after this constructor, such as TOrdersGrid's, reach the overlay through this
        // connection, which also resizes the overlay to the new total.
        connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
            if (column < fixedColumns_) {
                fixed_->setColumnWidth(column, size);
                UpdateFixedGeometry();
            }
        });
        // The user resizes the fixed columns on the overlay's heading: the grid below takes the
        // width, so the overlay widens with it instead of pushing its last column out of view.
        connect(fixed_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
            // The equality check ends the round trip: the main header's signal sets the overlay
            // width, whose signal then finds the sizes equal.
            if (column < fixedColumns_ && columnWidth(column) != size)
                setColumnWidth(column, size);
        });
        // Rows resized in the grid are resized in the overlay too, since the overlay's own row bar
        // is hidden.
        connect(verticalHeader(), &QHeaderView::sectionResized, this,
                [this](int row, int, int size) { fixed_->setRowHeight(row, size); });
        // Scrolling is linked both ways; QAbstractSlider emits no valueChanged when the value is
        // unchanged, so the pair settles.
        connect(fixed_->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
                &QAbstractSlider::setValue);
        connect(verticalScrollBar(), &QAbstractSlider::valueChanged, fixed_->verticalScrollBar(),
                &QAbstractSlider::setValue);
        UpdateFixedGeometry();
    }
}

void TGridView::SetUpView(QTableView* view)
{
    // Whole rows, one at a time, never edited.
    view->setSelectionBehavior(SelectRows);
    view->setSelectionMode(SingleSelection);
    view->setEditTriggers(NoEditTriggers);
    view->setWordWrap(false);
    QHeaderView* heading = view->horizontalHeader();
    heading->setSectionsMovable(false);
    heading->setMinimumSectionSize(kMinColumnWidth);
    // Fitting a column to its text or dragging it narrow stops at the minimum width (0 is how
    // hiding a column starts, which only the overlay does to the columns it does not show).
    connect(heading, &QHeaderView::sectionResized, heading, [heading](int column, int, int size) {
        // Only sizes above 0 are raised, so a column being hidden (size 0) stays hidden.
        if (size > 0 && size < kMinColumnWidth)
            heading->resizeSection(column, kMinColumnWidth);
    });
    heading->setHighlightSections(false);
    heading->setFont(QFont(QStringLiteral("Verdana"), 8));
    heading->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->verticalHeader()->setSectionsMovable(false);
    // Behind the rows the window's own colour; rows with data paint themselves white.
    QPalette palette = view->palette();
    // The empty area behind the rows takes the window colour; data's BackgroundRole paints rows
    // with a record white.
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    view->setPalette(palette);
}

void TGridView::UpdateFixedGeometry()
{
    if (!fixed_)
        return;
    // The overlay is as wide as the fixed columns: 48 + 66 + 61 = 175 pixels for the Orders grid's
    // defaults.
    int width = 0;
    for (int c = 0; c < fixedColumns_; ++c)
        width += columnWidth(c);
    // Placed right of the row bar and inside the frame, as tall as heading plus viewport, so the
    // horizontal scroll bar stays uncovered.
    fixed_->setGeometry(verticalHeader()->width() + frameWidth(), frameWidth(), width,
                        viewport()->height() + horizontalHeader()->height());
}

void TGridView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    UpdateFixedGeometry();
}

QModelIndex TGridView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    QModelIndex current = QTableView::moveCursor(action, modifiers);
    // Moving left can land on a scrollable column that sits partly under the overlay.
    if (fixed_ && action == MoveLeft && current.column() >= fixedColumns_) {
        int fixedWidth = 0;
        for (int c = 0; c < fixedColumns_; ++c)
            fixedWidth += columnWidth(c);
        if (visualRect(current).topLeft().x() < fixedWidth) {
            // Scrolls back by the hidden amount: a column starting at x = 100 under a 175-pixel
            // overlay moves the scroll bar back 75, so the column starts just right of it.
            const int newValue = horizontalScrollBar()->value() + visualRect(current).topLeft().x() - fixedWidth;
            horizontalScrollBar()->setValue(newValue);
        }
    }
    return current;
}

void TGridView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    // Fixed columns never need scrolling into view.
    if (!fixed_ || index.column() >= fixedColumns_)
        QTableView::scrollTo(index, hint);
}

// 3 fixed columns: #, Symbol and Action.
TOrdersGrid::TOrdersGrid(TCVOrderServerDB& orders, std::recursive_mutex& orderLock, QWidget* parent)
    : TGridView(new TOrdersGridModel(orders, orderLock), 3, parent)
    , model_(static_cast<TOrdersGridModel*>(model()))
{
    setObjectName(QStringLiteral("Grid_Name"));
    // Columns with width 0 keep the default.
    for (int c = 1; c <= TOrdersGridModel::kColumns; ++c)
        if (const int width = TOrdersGridModel::ColumnWidth(c))
            setColumnWidth(c - 1, width);
}

TPositionsGrid::TPositionsGrid(TCVOrderServerPositionDB& positions, std::recursive_mutex& positionsLock,
                               QWidget* parent)
    : TGridView(new TPositionsGridModel(positions, positionsLock), 0, parent)
    , model_(static_cast<TPositionsGridModel*>(model()))
{
    setObjectName(QStringLiteral("Grid_Positions"));
    // Every position column has a width, so each is set.
    for (int c = 1; c <= TPositionsGridModel::kColumns; ++c)
        setColumnWidth(c - 1, TPositionsGridModel::ColumnWidth(c));
}
