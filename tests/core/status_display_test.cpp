// The status display: the top panel and the notification icon per link state, the counters, the
// refresh guard, the link messages, the popup menu and the icon's mouse messages.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "platform/DateTime.h"

using controller_test::PumpFor;
using controller_test::PumpUntil;

namespace {

const QColor kYellow(255, 255, 0);
const QColor kLime(0, 255, 0);

QColor ColorOf(const QLabel* panel)
{
    return panel->palette().color(QPalette::Window);
}

std::string HintOf(const QLabel* panel)
{
    return panel->toolTip().toStdString();
}

// The queue and scheduler threads keep a pointer to the window they post to, so a form is only
// freed once they have stopped.
class StatusDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { controller_test::StartSupportUnits(); }
    static void TearDownTestSuite()
    {
        FinalizeSupportUnits();
        for (auto* form : retired_)
            delete form;
        retired_.clear();
    }
    void SetUp() override
    {
        // No automatic login: each case sets the link state itself.
        form = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
        CVOrderServerForm = form;
        form->CursorPosition = [](QPoint& at) {
            at = QPoint(40, 40);
            return true;
        };
    }
    void TearDown() override
    {
        form->PopupMenu1->hide();
        form->DestroyHandle();
        form->hide();
        retired_.push_back(form);
        CVOrderServerForm = nullptr;
    }
    static inline std::vector<TCVOrderServerForm*> retired_;
    TCVOrderServerForm* form = nullptr;
};

TEST_F(StatusDisplay, PanelsAndIconFollowTheLinkState)
{
    const QColor windowColor = form->palette().color(QPalette::Window);
    struct Case {
        const char* name;
        bool loggedIn, proxyCreated, streaming, orderProcessing;
        QColor mbNav;
        const char* mbNavHint;
        QColor cvData, cvOrder;
        const char* cvDataHint;
        bool iconReady;
        const char* tip;
    };
    const Case cases[] = {
        {"nothing up, no proxy", false, false, false, false, windowColor, "Brokerage software not detected", kYellow,
         kYellow, "Not Connected", false, "RoravIdirar (ZAD) - Not Connected"},
        {"proxy, not logged in", false, true, false, false, kYellow, "Not Connected", kYellow, kYellow,
         "Not Connected", false, "RoravIdirar (ZAD) - Not Connected"},
        {"logged in", true, true, false, false, kLime, "Connected", kYellow, kYellow, "Not Connected", true,
         "RoravIdirar (ZAD) - Connected"},
        {"logged in, streaming, orders", true, true, true, true, kLime, "Connected", kLime, kLime, "Connected", true,
         "RoravIdirar (ZAD) - Connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the panel as the form definition has it.
        TearDown();
        SetUp();
        form->LoggedIn = c.loggedIn;
        form->ProxyCreated = c.proxyCreated;
        form->Streaming = c.streaming;
        form->OrderProcessing = c.orderProcessing;
        form->RefreshStatus();
        EXPECT_EQ(ColorOf(form->Panel_MBNav), c.mbNav);
        EXPECT_EQ(HintOf(form->Panel_MBNav), c.mbNavHint);
        EXPECT_EQ(form->Panel_MBNav->text().toStdString(), "Local");
        EXPECT_EQ(ColorOf(form->Panel_CVData), c.cvData);
        EXPECT_EQ(HintOf(form->Panel_CVData), c.cvDataHint);
        EXPECT_EQ(form->Panel_CVData->text().toStdString(), "Quote");
        EXPECT_EQ(ColorOf(form->Panel_CVOrder), c.cvOrder);
        EXPECT_EQ(form->TrayIconReady(), c.iconReady);
        EXPECT_EQ(form->TrayTip(), c.tip);
    }
}

TEST_F(StatusDisplay, BeforeTheFirstRefreshTheFormDefinitionShows)
{
    EXPECT_EQ(form->TrayTip(), "RoravIdirar (ZAD)");
    EXPECT_FALSE(form->TrayIconReady());
    for (QLabel* panel : {form->Panel_CVData, form->Panel_CVOrder, form->Panel_OrderServer, form->Panel_QuoteServer})
        EXPECT_EQ(HintOf(panel), "Status N/A") << panel->objectName().toStdString();
    EXPECT_EQ(HintOf(form->Panel_MBNav), "Brokerage software not detected");
    EXPECT_EQ(form->ST_Orders->text().toStdString(), "N/A");
    EXPECT_EQ(HintOf(form->ST_Orders), "Orders Received / Processed");
    EXPECT_EQ(form->ST_Positions->text().toStdString(), "N/A");
    EXPECT_EQ(HintOf(form->ST_Positions), "Positions");
    EXPECT_EQ(form->CB_AcceptOrders->text().toStdString(), "Accept Orders");
    EXPECT_EQ(form->CB_AutoConnect->text().toStdString(), "Auto Connect");
    EXPECT_FALSE(form->Button_Disconnect->isVisibleTo(form));
    EXPECT_TRUE(form->Button_Connect->isVisibleTo(form));
}

TEST_F(StatusDisplay, CountersAndTheHostRequestTime)
{
    for (int i = 0; i < 3; ++i)
        form->Orders->Add(std::make_unique<TCVOrderServerItem>());
    form->Positions->Add(std::make_unique<TCVOrderServerPosition>());
    form->ProcessedCount = 2;
    form->RefreshStatus();
    EXPECT_EQ(form->ST_Orders->text().toStdString(), "3 / 2");
    EXPECT_EQ(form->ST_Positions->text().toStdString(), "1");
    EXPECT_EQ(form->Panel_CVOrder->text().toStdString(), "Order");

    form->LastRequestTime = dt::EncodeDateTime(2026, 3, 2, 14, 5, 9, 500);
    form->RefreshStatus();
    EXPECT_EQ(form->Panel_CVOrder->text().toStdString(), "Order (14:05:09)");
}

TEST_F(StatusDisplay, ARefreshThatFindsAnotherRunningIsDropped)
{
    form->LoggedIn = true;
    ASSERT_TRUE(form->StatusGuard.TryEnter());
    form->RefreshStatus();
    EXPECT_FALSE(form->TrayIconReady());
    EXPECT_EQ(form->TrayTip(), "RoravIdirar (ZAD)");
    EXPECT_TRUE(form->StatusGuard.IsBusy()); // the running refresh still holds it
    form->StatusGuard.Leave();
    form->RefreshStatus();
    EXPECT_TRUE(form->TrayIconReady());
    EXPECT_FALSE(form->StatusGuard.IsBusy());
}

TEST_F(StatusDisplay, LinkMessagesColourTheirPanelsOnly)
{
    form->OrderLinkUp = true;
    form->QuoteLinkUp = false;
    platform::PostMessage(form->Handle(), WM_SRV_ORDERLINK, 0, 0);
    platform::PostMessage(form->Handle(), WM_SRV_QUOTELINK, 0, 0);
    PumpFor(100);
    EXPECT_EQ(ColorOf(form->Panel_OrderServer), kLime);
    EXPECT_EQ(HintOf(form->Panel_OrderServer), "Connected");
    EXPECT_EQ(ColorOf(form->Panel_QuoteServer), kYellow);
    EXPECT_EQ(HintOf(form->Panel_QuoteServer), "Not Connected");
    EXPECT_EQ(form->Panel_OrderServer->text().toStdString(), "Order");
    EXPECT_EQ(form->Panel_QuoteServer->text().toStdString(), "Quote");
}

// A broker status event that arrives outside a login (a login that finished after the wait gave
// up, or a dropped connection) changes the login state; the panel and icon must show it.
TEST_F(StatusDisplay, ABrokerStatusEventShowsAtOnce)
{
    form->ProxyCreated = true;
    form->HandleStatusUpdate(1);
    EXPECT_TRUE(PumpUntil([&] { return form->TrayIconReady(); }, 3000));
    EXPECT_EQ(ColorOf(form->Panel_MBNav), kLime);
    EXPECT_EQ(form->TrayTip(), "RoravIdirar (ZAD) - Connected");

    form->HandleStatusUpdate(2);
    EXPECT_TRUE(PumpUntil([&] { return !form->TrayIconReady(); }, 3000));
    EXPECT_EQ(ColorOf(form->Panel_MBNav), kYellow);
    EXPECT_EQ(form->TrayTip(), "RoravIdirar (ZAD) - Not Connected");
}

TEST_F(StatusDisplay, MenuItemsFollowTheLinkStateAndOptions)
{
    struct Case {
        bool loggedIn, ready, shown, autoConnect, acceptOrders;
        bool connect, show;
    };
    const Case cases[] = {
        {false, false, false, true, true, true, false}, // before the start-up message: no Show
        {false, true, false, false, true, true, true},
        {true, true, false, true, false, false, true},
        {true, true, true, false, false, false, false}, // the window is on the screen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "logged in " << c.loggedIn << " ready " << c.ready << " shown "
                                          << c.shown);
        form->LoggedIn = c.loggedIn;
        form->Ready = c.ready;
        form->Settings.AutoConnect = c.autoConnect;
        form->Settings.AcceptOrders = c.acceptOrders;
        if (c.shown)
            form->ShowFromTray();
        else
            form->hide();
        form->PopupMenu1Popup();
        EXPECT_EQ(form->Connect1->isEnabled(), c.connect);
        // Disconnect is never shown (Qt reports a hidden item as disabled whatever it was set to).
        EXPECT_FALSE(form->Disconnect1->isVisible());
        EXPECT_EQ(form->Show1->isEnabled(), c.show);
        EXPECT_EQ(form->AutoConnect1->isChecked(), c.autoConnect);
        EXPECT_EQ(form->AcceptOrders1->isChecked(), c.acceptOrders);
    }
}

TEST_F(StatusDisplay, MenuOptionItemsSetTheCheckBoxesAndTheOptions)
{
    form->Settings.AutoConnect = true;
    form->Settings.AcceptOrders = true;
    form->SettingsToControls();
    form->PopupMenu1Popup();
    form->AutoConnect1->trigger();
    EXPECT_FALSE(form->CB_AutoConnect->isChecked());
    EXPECT_FALSE(form->Settings.AutoConnect);
    form->AcceptOrders1->trigger();
    EXPECT_FALSE(form->CB_AcceptOrders->isChecked());
    EXPECT_FALSE(form->Settings.AcceptOrders);
    // The menu shows the new state the next time it opens; a second click turns it back.
    form->PopupMenu1Popup();
    EXPECT_FALSE(form->AutoConnect1->isChecked());
    form->AutoConnect1->trigger();
    EXPECT_TRUE(form->Settings.AutoConnect);
    // A click on a box copies it into the option at once.
    form->CB_AcceptOrders->click();
    EXPECT_TRUE(form->Settings.AcceptOrders);
}

TEST_F(StatusDisplay, CheckBoxesShowTheOptionsCopiedToTheControls)
{
    for (bool accept : {false, true})
        for (bool autoConnect : {false, true}) {
            form->Settings.AcceptOrders = accept;
            form->Settings.AutoConnect = autoConnect;
            form->SettingsToControls();
            EXPECT_EQ(form->CB_AcceptOrders->isChecked(), accept);
            EXPECT_EQ(form->CB_AutoConnect->isChecked(), autoConnect);
            EXPECT_EQ(form->Settings.AcceptOrders, accept);
            EXPECT_EQ(form->Settings.AutoConnect, autoConnect);
        }
}

TEST_F(StatusDisplay, IconMouseMessages)
{
    // A single left click does nothing.
    platform::PostMessage(form->Handle(), WM_SRV_TRAYICON, 0, WM_LBUTTONDOWN);
    PumpFor(100);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->PopupMenu1->isVisible());

    // The right button opens the menu at the cursor.
    platform::PostMessage(form->Handle(), WM_SRV_TRAYICON, 0, WM_RBUTTONDOWN);
    EXPECT_TRUE(PumpUntil([&] { return form->PopupMenu1->isVisible(); }, 3000));
    EXPECT_TRUE(form->PopupMenu1->geometry().contains(QPoint(41, 41)));
    form->PopupMenu1->hide();

    // Without a cursor position the menu stays closed.
    form->CursorPosition = [](QPoint&) { return false; };
    platform::PostMessage(form->Handle(), WM_SRV_TRAYICON, 0, WM_RBUTTONDOWN);
    PumpFor(200);
    EXPECT_FALSE(form->PopupMenu1->isVisible());

    // A double-click shows the window.
    platform::PostMessage(form->Handle(), WM_SRV_TRAYICON, 0, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(PumpUntil([&] { return form->isVisible(); }, 3000));
    EXPECT_FALSE(form->isMinimized());

    // Before the start-up message too: that message comes a second after the form is made, so the
    // form here is made while every post is held back, and the click goes to it directly.
    platform::SetPostHook([](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) { return true; });
    auto* early = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    platform::Message click{WM_SRV_TRAYICON, 0, WM_LBUTTONDBLCLK};
    early->WndProc(click);
    EXPECT_FALSE(early->Ready);
    EXPECT_TRUE(early->isVisible());
    EXPECT_FALSE(early->isMinimized());
    platform::SetPostHook(nullptr);
    early->DestroyHandle();
    early->hide();
    retired_.push_back(early);
}

TEST_F(StatusDisplay, RightClickOnTheWindowOpensTheMenu)
{
    form->ShowFromTray();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), form->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(form->Panel_Top, &event);
    EXPECT_TRUE(PumpUntil([&] { return form->PopupMenu1->isVisible(); }, 3000));
}

TEST_F(StatusDisplay, MenuShowAndAboutPicture)
{
    form->Show1->trigger();
    EXPECT_TRUE(form->isVisible());
    QString opened;
    form->OpenAddress = [&](const QString& address) { opened = address; };
    form->Image1Click();
    EXPECT_TRUE(opened.startsWith("https://"));
    EXPECT_EQ(form->Image1->size(), QSize(249, 81));
}

TEST_F(StatusDisplay, TheTipIsCutTo63Characters)
{
    form->UpdateTrayIcon(false, std::string(80, 'x'));
    EXPECT_EQ(form->TrayTip().size(), 63u);
    EXPECT_EQ(form->TrayTip().substr(0, 20), "RoravIdirar (ZAD) - ");
}

} // namespace
