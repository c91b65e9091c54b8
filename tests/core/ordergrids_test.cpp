/*
 * Checks the Orders and Positions grid models and their table views against order and position
 * tables that the fixture owns. Each model is built on a table and its lock, and it takes its row
 * count from that table only when Refresh is called. CellLoaded reads text by a 1-based column and
 * row and returns no value outside those bounds. The static CellText and Heading functions give
 * the text of single order cells, which can be checked without a model. The views add fixed column
 * widths, whole-row selection, no editing and, for orders only, an overlay that keeps the first
 * three columns in view.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QHeaderView>
#include <QTest>

#include <climits>

#include "core/OrderGridModels.h"

namespace {

// Every test gets fresh, empty tables with their locks; the models and grids below are given
// references to them.
class OrderGrids : public ::testing::Test {
protected:
    TCVOrderServerDB orders;
    std::recursive_mutex orderLock;
    TCVOrderServerPositionDB positions;
    std::recursive_mutex positionsLock;

    TCVOrderServerItem* AddOrder(int hostId)
    {
        auto o = std::make_unique<TCVOrderServerItem>();
        o->OrderRefId = hostId;
        o->Symbol = "ES";
        o->SymType = 1;
        o->OrderSize = 3;
        auto* raw = o.get();
        orders.Add(std::move(o));
        return raw;
    }
    TCVOrderServerPosition* AddPosition(const char* symbol, int size)
    {
        auto p = std::make_unique<TCVOrderServerPosition>();
        p->Symbol = symbol;
        p->PosSize = size;
        // A fixed LastUpdate makes every position render as "11/5 14:03:09": the month and day
        // have no leading zero, the time does.
        p->LastUpdate = dt::EncodeDateTime(2024, 11, 5, 14, 3, 9, 0);
        auto* raw = p.get();
        positions.Add(std::move(p));
        return raw;
    }
};

TEST_F(OrderGrids, OrdersNewestFirstAndOnlyWithinTheRowCount)
{
    TOrdersGridModel model(orders, orderLock);
    for (int id : {7, 8, 9})
        AddOrder(id);
    EXPECT_EQ(model.rowCount(), 0); // rows follow the table only through a refresh
    EXPECT_FALSE(model.CellLoaded(1, 1));

    model.Refresh();
    ASSERT_EQ(model.rowCount(), 3);
    // Orders are listed newest first, so with ids 7, 8 and 9 added in that order, row 1 shows 9
    // and row 3 shows 7; the 0-based data() index (0,0) is the same cell as CellLoaded(1,1).
    EXPECT_EQ(model.CellLoaded(1, 1), "9");
    EXPECT_EQ(model.CellLoaded(1, 2), "8");
    EXPECT_EQ(model.CellLoaded(1, 3), "7");
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), "9");
    EXPECT_EQ(model.data(model.index(2, 0), Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 255));

    // Column 0, column 12 (past the eleven columns), row 0, row 4 (past the three refreshed rows)
    // and negative values all give no text.
    for (auto [column, row] : {std::pair{0, 1}, {12, 1}, {1, 0}, {1, 4}, {-1, -1}})
        EXPECT_FALSE(model.CellLoaded(column, row)) << column << "," << row;

    // The table grew after the refresh: rows map by the current count, newest still on top.
    AddOrder(10);
    // With four orders but only three rows, row r shows the r-th newest order: row 1 is id 10, row
    // 3 is id 8, and id 7 is not shown.
    EXPECT_EQ(model.CellLoaded(1, 1), "10");
    EXPECT_EQ(model.CellLoaded(1, 3), "8");
    EXPECT_FALSE(model.CellLoaded(1, 4)); // beyond the grid's rows until the next refresh
}

TEST_F(OrderGrids, OrderCellTexts)
{
    TCVOrderServerItem o;
    o.OrderRefId = 12;
    o.Symbol = "ES";
    o.SymExp = "Z4";
    o.SymType = 1;
    o.SymExch = "CME";
    o.OrderType = 1;
    o.OrderModifier = 1;
    o.OrderSize = 5;
    o.OrderPrice = 1.5;
    o.OrderTimeFrame = 1;
    o.Status = 2;
    o.FillSize = 2;
    o.FillPrice = 10.125;
    o.ReceivedTime = dt::EncodeDateTime(2024, 3, 7, 9, 5, 4, 0);
    o.UpdateTime = dt::EncodeDateTime(2024, 10, 17, 13, 0, 59, 0);
    // The expected texts for columns 1 to 11: prices with four decimals, the fill status "P.
    // Filled", then the update time followed by the received time.
    const char* row[] = {"12",     "ES Z4 (Future, CME)", "Sell Lmt",  "5",           "1.5000",     "GTC",
                         "2",      "10.1250",             "P. Filled", "10/17 13:00:59", "3/7 09:05:04"};
    for (int c = 1; c <= 11; ++c)
        EXPECT_EQ(TOrdersGridModel::CellText(o, c), row[c - 1]) << TOrdersGridModel::Heading(c);

    // Market order, no fill, never updated, codes without a name.
    o.OrderModifier = 0;
    o.FillSize = 0;
    o.UpdateTime = 0;
    o.OrderTimeFrame = 7;
    o.Status = 42;
    struct Case { int column; const char* text; };
    // A market modifier gives "-" for price, a zero fill gives "-" for fill size and fill price, a
    // zero UpdateTime gives "-", and codes without a name show as "Unknown (code)".
    const Case cases[] = {{5, "-"}, {6, "Unknown (7)"}, {7, "-"}, {8, "-"}, {9, "Unknown (42)"}, {10, "-"}};
    for (const auto& c : cases)
        EXPECT_EQ(TOrdersGridModel::CellText(o, c.column), c.text) << TOrdersGridModel::Heading(c.column);
    o.OrderModifier = 3; // stop-limit carries no price in the grid
    EXPECT_EQ(TOrdersGridModel::CellText(o, 5), "-");
    o.OrderModifier = 2;
    o.OrderPrice = 99.99996;
    // Four-decimal rounding carries over: 99.99996 becomes 100.0000.
    EXPECT_EQ(TOrdersGridModel::CellText(o, 5), "100.0000");
}

TEST_F(OrderGrids, PositionsOldestFirstWithSideAndSize)
{
    TPositionsGridModel model(positions, positionsLock);
    AddPosition("ES", -3);
    AddPosition("NQ", 0);
    AddPosition("CL", 4);
    // The size column shows the magnitude as 2147483648, a value that a 32-bit int cannot hold for
    // -INT_MIN.
    AddPosition("GC", INT_MIN); // no 32-bit absolute value
    model.Refresh();
    ASSERT_EQ(model.rowCount(), 4);
    const char* expected[4][5] = {{"1", "ES", "Short", "3", "11/5 14:03:09"},
                                  {"2", "NQ", "Flat", "0", "11/5 14:03:09"},
                                  {"3", "CL", "Long", "4", "11/5 14:03:09"},
                                  {"4", "GC", "Short", "2147483648", "11/5 14:03:09"}};
    // Positions keep the order in which they were added; column 1 numbers the rows, and the side
    // is taken from the sign: -3 is Short with size 3, 0 is Flat, 4 is Long.
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 5; ++c)
            EXPECT_EQ(model.CellLoaded(c, r), expected[r - 1][c - 1]) << r << "," << c;
    // Column 6 is past the five position columns, and row 5 is past the four refreshed rows.
    EXPECT_FALSE(model.CellLoaded(6, 1));
    EXPECT_FALSE(model.CellLoaded(1, 5));
}

TEST_F(OrderGrids, RefreshKeepsTheCurrentRow)
{
    TOrdersGrid grid(orders, orderLock);
    for (int id = 1; id <= 3; ++id)
        AddOrder(id);
    grid.Refresh();
    grid.setCurrentIndex(grid.model()->index(1, 0));
    for (int id = 4; id <= 6; ++id)
        AddOrder(id);
    grid.Refresh();
    EXPECT_EQ(grid.model()->rowCount(), 6);
    // The current row keeps its index, not its order: it stays at row 1 while the three new orders
    // go on top, so row 0 now shows id 6.
    EXPECT_EQ(grid.currentIndex().row(), 1);
    EXPECT_EQ(grid.model()->data(grid.model()->index(0, 0)).toString(), "6");

    TPositionsGrid positionsGrid(positions, positionsLock);
    AddPosition("ES", 1);
    AddPosition("NQ", 2);
    positionsGrid.Refresh();
    positionsGrid.setCurrentIndex(positionsGrid.model()->index(1, 0));
    AddPosition("CL", 3);
    positionsGrid.Refresh();
    EXPECT_EQ(positionsGrid.currentIndex().row(), 1);
    EXPECT_EQ(positionsGrid.model()->rowCount(), 3);
}

TEST_F(OrderGrids, ViewsCarryHeadingsWidthsAndFixedColumns)
{
    TOrdersGrid grid(orders, orderLock);
    // A width of 0 here means that column's width is not checked; every heading is still compared.
    const int widths[] = {48, 66, 61, 52, 46, 0, 0, 0, 72, 95, 95};
    for (int c = 0; c < 11; ++c) {
        if (widths[c]) {
            EXPECT_EQ(grid.columnWidth(c), widths[c]) << c;
        }
        EXPECT_EQ(grid.model()->headerData(c, Qt::Horizontal).toString(), TOrdersGridModel::Heading(c + 1));
    }
    // Header section 9 is 0-based, so it matches Heading(10), the update time column.
    EXPECT_EQ(grid.model()->headerData(9, Qt::Horizontal).toString(), "Update");
    ASSERT_NE(grid.FixedColumnsView(), nullptr);
    for (int c = 0; c < 11; ++c)
        EXPECT_EQ(grid.FixedColumnsView()->isColumnHidden(c), c >= 3) << c;
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);

    TPositionsGrid positionsGrid(positions, positionsLock);
    // The positions grid has no fixed-columns overlay.
    EXPECT_EQ(positionsGrid.FixedColumnsView(), nullptr);
    const int positionWidths[] = {47, 121, 93, 90, 111};
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(positionsGrid.columnWidth(c), positionWidths[c]) << c;
    EXPECT_EQ(positionsGrid.model()->headerData(2, Qt::Horizontal).toString(), "Position");
}

} // namespace

// The fixed columns are resized on the overlay's heading; whatever the user does there, every
// column stays in view, at its full width and at least a minimum width.
TEST_F(OrderGrids, ResizingTheFixedColumnsLosesNoColumn)
{
    // A long symbol makes fitting Symbol to its text give a width other than its default 66.
    AddOrder(7)->Symbol = "ESZ4 a long symbol text";
    TOrdersGrid grid(orders, orderLock);
    grid.Refresh();
    grid.resize(640, 240);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    QTableView* fixed = grid.FixedColumnsView();
    QHeaderView* heading = fixed->horizontalHeader();

    // After each step, each of the three fixed columns must match the main grid's width, be at
    // least 20 wide and stay visible, the overlay must be exactly as wide as their sum, and the
    // right edge of the third section must lie inside the overlay.
    auto expectAllFixedColumnsInView = [&](const char* step) {
        int sum = 0;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(fixed->columnWidth(c), grid.columnWidth(c)) << step << " column " << c;
            EXPECT_GE(grid.columnWidth(c), 20) << step << " column " << c;
            EXPECT_FALSE(fixed->isColumnHidden(c)) << step;
            sum += grid.columnWidth(c);
        }
        EXPECT_EQ(fixed->width(), sum) << step;
        EXPECT_LE(heading->sectionViewportPosition(2) + heading->sectionSize(2), fixed->width()) << step;
    };

    // Double-click the divider between Symbol and Action: Symbol fits its text.
    const int divider = heading->sectionViewportPosition(1) + heading->sectionSize(1) - 1;
    // The click lands one pixel inside Symbol's right edge, on the divider it shares with Action.
    QTest::mouseDClick(heading->viewport(), Qt::LeftButton, {}, QPoint(divider, heading->height() / 2));
    EXPECT_NE(grid.columnWidth(1), 66) << "the double-click fitted Symbol";
    expectAllFixedColumnsInView("fit Symbol");
    grid.resize(700, 260);
    expectAllFixedColumnsInView("window resized");

    // "#" dragged wider, then Action squeezed: neither clips nor loses a column.
    heading->resizeSection(0, 140);
    expectAllFixedColumnsInView("# wider");
    // Squeezing Action to 3 pixels leaves it at the 20-pixel minimum or more.
    heading->resizeSection(2, 3);
    EXPECT_GE(grid.columnWidth(2), 20);
    expectAllFixedColumnsInView("Action squeezed");

    // The other columns keep a minimum width too.
    grid.horizontalHeader()->resizeSection(5, 2);
    // Column 5 lies outside the overlay, and it also keeps the 20-pixel minimum when resized to 2.
    EXPECT_GE(grid.columnWidth(5), 20);
}
