// The controller's Orders and Positions pages follow the tables through the refresh messages.
#include <gtest/gtest.h>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderGridModels.h"

using controller_test::PumpUntil;

namespace {

// A single form is shared by the suite; SetUp installs it in the global CVOrderServerForm so the
// controller code reaches it, and it is deleted only after the support units stop.
class ControllerGrids : public ::testing::Test {
protected:
    static void SetUpTestSuite() { controller_test::StartSupportUnits(); }
    static void TearDownTestSuite()
    {
        // The queue and scheduler threads post to the form: free it only once they have stopped.
        FinalizeSupportUnits();
        delete form_;
        form_ = nullptr;
    }
    void SetUp() override
    {
        if (!form_)
            form_ = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
        CVOrderServerForm = form_;
    }
    void TearDown() override { CVOrderServerForm = nullptr; }

    static inline TCVOrderServerForm* form_ = nullptr;
};

TEST_F(ControllerGrids, RefreshMessagesBringTheTablesOntoThePages)
{
    TCVOrderServerForm& f = *form_;
    ASSERT_NE(f.Grid_Name, nullptr);
    ASSERT_NE(f.Grid_Positions, nullptr);
    EXPECT_EQ(f.Grid_Name->parentWidget(), f.TabSheet_Orders);
    EXPECT_EQ(f.Grid_Positions->parentWidget(), f.TabSheet_Positions);

    {
        // The tables are filled under the locks that guard them, because other threads also use
        // the form's tables.
        std::lock_guard lock(f.OrderLock);
        for (int id : {7, 8, 9}) {
            auto o = std::make_unique<TCVOrderServerItem>();
            o->OrderRefId = id;
            f.Orders->Add(std::move(o));
        }
    }
    {
        std::lock_guard lock(f.PositionsLock);
        auto p = std::make_unique<TCVOrderServerPosition>();
        p->Symbol = "ES";
        p->PosSize = -3;
        f.Positions->Add(std::move(p));
    }
    ASSERT_TRUE(platform::PostMessage(f.Handle(), WM_SRV_REFRESHORDERS, 0, 0));
    ASSERT_TRUE(platform::PostMessage(f.Handle(), WM_SRV_REFRESHPOSITIONS, 0, 0));
    // The grids take new rows only when the posted refresh messages are handled, so the message
    // loop is pumped until both row counts match.
    ASSERT_TRUE(PumpUntil([&] {
        return f.Grid_Name->model()->rowCount() == 3 && f.Grid_Positions->model()->rowCount() == 1;
    }));
    auto* orders = f.Grid_Name->Model();
    // Orders are listed newest first, so row 1 holds 9 and row 3 holds 7; the position of -3 shows
    // as side "Short" in column 3 and size "3" in column 4.
    EXPECT_EQ(orders->CellLoaded(1, 1), "9");
    EXPECT_EQ(orders->CellLoaded(1, 3), "7");
    EXPECT_EQ(f.Grid_Positions->Model()->CellLoaded(3, 1), "Short");
    EXPECT_EQ(f.Grid_Positions->Model()->CellLoaded(4, 1), "3");
}

} // namespace
