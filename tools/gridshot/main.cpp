// Fills the controller's order and position tables with a few rows and saves pictures of its
// Orders and Positions pages: gridshot <output folder>. Meant to run under xvfb-run.
#include <QCoreApplication>
#include <QDir>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>

#include <memory>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderGridModels.h"
#include "platform/Application.h"
#include "platform/Messages.h"
#include "support/SupportStartup.h"

namespace {

// Builds one order and hands its ownership to the table. An empty expiry gives symbol type 2 with
// no exchange; otherwise it is type 1 on CME. The id is passed into both times, so each row's
// times differ. Only orders whose status is not 0 get an update time.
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

// Each position is marked as held at the broker and gets the same update time; sizes may be
// negative or zero.
void AddPosition(TCVOrderServerPositionDB& db, const char* symbol, int size)
{
    auto p = std::make_unique<TCVOrderServerPosition>();
    p->Symbol = symbol;
    p->PosSize = size;
    p->HasBrokerPosition = true;
    p->LastUpdate = dt::EncodeDateTime(2024, 11, 5, 9, 32, 15, 0);
    db.Add(std::move(p));
}

// The single-shot timer can only time out while Qt events are processed, so the loop alternates
// the platform's queue with up to 20 ms of Qt events until the time has passed.
void Pump(int ms)
{
    QTimer done;
    done.setSingleShot(true);
    done.start(ms);
    while (done.isActive()) {
        platform::PumpAll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

} // namespace

int main(int argc, char** argv)
{
    platform::Application app(argc, argv);
    // Without an argument the pictures go to the current folder; mkpath also creates any missing
    // parent folders.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);

    InitSupportUnits();
    auto* form = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    CVOrderServerForm = form;
    {
        // Each table is filled under its own lock from the form.
        std::lock_guard lock(form->OrderLock);
        AddOrder(*form->Orders, 7, "ES", "Z4", 0, 0, 2, 0, 1, 2, 5912.25);
        AddOrder(*form->Orders, 8, "NQ", "Z4", 1, 1, 1, 20815.5, 0, 0, 0);
        AddOrder(*form->Orders, 9, "AAPL", "", 4, 2, 100, 221.1, 2, 40, 221.125);
        AddOrder(*form->Orders, 10, "CL", "F5", 5, 1, 3, 71.02, 3, 0, 0);
    }
    {
        std::lock_guard lock(form->PositionsLock);
        AddPosition(*form->Positions, "ES", 2);
        AddPosition(*form->Positions, "AAPL", -40);
        AddPosition(*form->Positions, "CL", 0);
    }
    form->showNormal();
    form->raise();
    Pump(500); // FormShow posts both refresh messages
    form->PageControl1->setCurrentWidget(form->TabSheet_Orders);
    // Selecting the second row puts a highlighted row into the picture.
    form->Grid_Name->setCurrentIndex(form->Grid_Name->model()->index(1, 0));
    Pump(300);
    form->grab().save(out + "/orders.png");
    // Scrolling to the maximum brings the rightmost columns into the second orders picture.
    auto* bar = form->Grid_Name->horizontalScrollBar();
    bar->setValue(bar->maximum());
    Pump(300);
    form->grab().save(out + "/orders-scrolled.png");
    form->PageControl1->setCurrentWidget(form->TabSheet_Positions);
    Pump(300);
    form->grab().save(out + "/positions.png");

    FinalizeSupportUnits();
    form->hide();
    delete form;
    return 0;
}
