// Fills the order and position tables with a few rows and saves pictures of the Orders and
// Positions grids: gridshot <output folder>. Meant to run under xvfb-run.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>

#include "core/OrderGridModels.h"

namespace {

void AddOrder(TCVOrderServerDB& db, int id, const char* symbol, const char* expiry, int side, int modifier, int size,
              double price, int status, int filled, double fillPrice)
{
    auto o = std::make_unique<TCVOrderServerItem>();
    o->OrderRefId = id;
    o->Symbol = symbol;
    o->SymExp = expiry;
    o->SymType = expiry[0] ? 1 : 2;
    o->SymExch = expiry[0] ? "CME" : "";
    o->OrderType = side;
    o->OrderModifier = modifier;
    o->OrderSize = size;
    o->OrderPrice = price;
    o->Status = status;
    o->FillSize = filled;
    o->FillPrice = fillPrice;
    o->ReceivedTime = dt::EncodeDateTime(2024, 11, 5, 9, 30, id, 0);
    if (status != 0)
        o->UpdateTime = dt::EncodeDateTime(2024, 11, 5, 9, 31, id, 0);
    db.Add(std::move(o));
}

void AddPosition(TCVOrderServerPositionDB& db, const char* symbol, int size)
{
    auto p = std::make_unique<TCVOrderServerPosition>();
    p->Symbol = symbol;
    p->PosSize = size;
    p->HasBrokerPosition = true;
    p->LastUpdate = dt::EncodeDateTime(2024, 11, 5, 9, 32, 15, 0);
    db.Add(std::move(p));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);

    TCVOrderServerDB orders;
    std::recursive_mutex orderLock;
    TCVOrderServerPositionDB positions;
    std::recursive_mutex positionsLock;
    AddOrder(orders, 7, "ES", "Z4", 0, 0, 2, 0, 1, 2, 5912.25);
    AddOrder(orders, 8, "NQ", "Z4", 1, 1, 1, 20815.5, 0, 0, 0);
    AddOrder(orders, 9, "AAPL", "", 4, 2, 100, 221.1, 2, 40, 221.125);
    AddOrder(orders, 10, "CL", "F5", 5, 1, 3, 71.02, 3, 0, 0);
    AddPosition(positions, "ES", 2);
    AddPosition(positions, "AAPL", -40);
    AddPosition(positions, "CL", 0);

    QTabWidget tabs;
    tabs.resize(640, 260);
    auto* ordersGrid = new TOrdersGrid(orders, orderLock);
    auto* positionsGrid = new TPositionsGrid(positions, positionsLock);
    tabs.addTab(ordersGrid, QStringLiteral("Orders"));
    tabs.addTab(positionsGrid, QStringLiteral("Positions"));
    tabs.show();
    ordersGrid->Refresh();
    positionsGrid->Refresh();
    ordersGrid->setCurrentIndex(ordersGrid->model()->index(1, 0));

    QTimer::singleShot(300, [&] {
        tabs.setCurrentIndex(0);
        app.processEvents();
        tabs.grab().save(out + "/orders.png");
        ordersGrid->horizontalScrollBar()->setValue(ordersGrid->horizontalScrollBar()->maximum());
        app.processEvents();
        tabs.grab().save(out + "/orders-scrolled.png");
        tabs.setCurrentIndex(1);
        app.processEvents();
        tabs.grab().save(out + "/positions.png");
        app.quit();
    });
    return app.exec();
}
