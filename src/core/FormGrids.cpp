// The order and position tables of the controller and the grids of its Orders and Positions pages.
#include <QLayout>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderGridModels.h"

void TCVOrderServerForm::CreateTables()
{
    Orders = std::make_shared<TCVOrderServerDB>();
    Positions = std::make_shared<TCVOrderServerPositionDB>();
    // The grids read the tables through references; they start empty and get their rows from
    // the first refresh (FormShow posts both).
    delete Grid_Name;
    delete Grid_Positions;
    Grid_Name = new TOrdersGrid(*Orders, OrderLock, TabSheet_Orders);
    TabSheet_Orders->layout()->addWidget(Grid_Name);
    Grid_Positions = new TPositionsGrid(*Positions, PositionsLock, TabSheet_Positions);
    TabSheet_Positions->layout()->addWidget(Grid_Positions);
}

void TCVOrderServerForm::RefreshOrders()
{
    if (Grid_Name)
        Grid_Name->Refresh();
}

void TCVOrderServerForm::RefreshPositions()
{
    if (Grid_Positions)
        Grid_Positions->Refresh();
}
