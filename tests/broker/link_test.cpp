// The controller's broker link: proxy creation, the login with its wait, the connection state
// and the commands, against a fake proxy and an injected clock, and once against the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/ZADEventQueue.h"
#include "common/BrokerTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/EventQueueThreadUnit.h"

using platform::DispArgs;
using platform::DispatchTable;
using platform::Variant;

namespace {

// Posts itself over and over while running, moving the injected clock on each time: a stand-in
// for the steady traffic (timers, host calls) that keeps a login wait's pump steps short.
class Ticker : public platform::WindowTarget {
public:
    // The ticks counter is held by reference, so each step moves the fixture's injected clock,
    // which the queue and the controller both read.
    Ticker(std::uint64_t& ticks, std::uint64_t step) : ticks_(ticks), step_(step) {}
    void Start()
    {
        // A single posted message starts the chain; each one handled posts the next.
        running = true;
        platform::PostMessage(Handle(), 1, 0, 0);
    }
    void WndProc(platform::Message&) override
    {
        // After running is cleared, the next message is swallowed without being posted again, and
        // that ends the chain.
        if (!running)
            return;
        ticks_ += step_;
        // onTick runs after the clock has moved, so it sees the new time.
        if (onTick)
            onTick();
        platform::PostMessage(Handle(), 1, 0, 0);
    }
    bool running = false;
    std::function<void()> onTick;

private:
    std::uint64_t& ticks_;
    std::uint64_t step_;
};

class BrokerLink : public ::testing::Test {
protected:
    // Every fixture starts from a reset simulator and a fresh event queue. This queue reads time
    // from `ticks` and records each message number instead of posting it, so the messages a step
    // posts can be counted.
    void SetUp() override
    {
        brokertest::ResetSimulator();
        queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
        queue->SetTickSource([this] { return ticks; });
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM, platform::LPARAM,
                                platform::DWORD&) {
            posts.push_back(msg);
            // Returning true reports the post as delivered, so the queue does not retry it.
            return true;
        });
        // The queue is published globally, because code under test reaches the event queue through
        // EventQueueThread rather than through this fixture.
        EventQueueThread.store(queue);
        // The settings path points into the test broker folder, so the controller loads its
        // settings and proxies from there.
        settingsfile::SetProgramFile(brokertest::BrokerProgramFolder() + "/CVOrderServerZAD");
    }
    void TearDown() override
    {
        // A status the login no longer waited for may still be on its way: the queue it goes to
        // must outlive it.
        for (std::thread& t : brokerThreads)
            t.join();
        settingsfile::SetProgramFile("");
        // The global form pointer is cleared before the form is destroyed, so nothing can reach it
        // through that pointer while it is being torn down.
        CVOrderServerForm = nullptr;
        form.reset();
        platform::SetTerminating(false);
        // The queue is unpublished last, after the broker threads and the form that post to it are
        // gone.
        EventQueueThread.store(nullptr);
    }

    // A controller loading the proxy of `api`; nullptr keeps the fake proxy instead.
    void MakeForm(const char* api = nullptr)
    {
        // The lambda runs on the form while it is being made, before it loads any proxy, so the
        // API choice and AutoConnect are already in place.
        form = std::make_unique<TCVOrderServerForm>([api](TCVOrderServerForm& f) {
            f.Settings.LastSelectedAPI = api ? api : "";
            f.Settings.AutoConnect = false; // no automatic login at start
        });
        CVOrderServerForm = form.get();
        // The controller's timers read this clock, so the one-second delay before GETALLORDERS is
        // measured in `ticks`.
        form->BrokerClock = [this] { return ticks; };
        if (!api) {
            form->ProxyCreated = true;
            // The fake proxy is installed directly, and ProxyCreated is set by hand because no
            // plugin is loaded.
            form->BrokerProxy = Variant(platform::DispatchPtr(proxy));
        }
        ticks += 1000; // past the start-up message
        // This drain clears the start-up posts, so each test counts only what its own steps post.
        Posted();
    }

    // What the event queue has posted by now (delays counted on the injected clock).
    std::vector<std::uint32_t> Posted()
    {
        // Messages first move from incoming to deliverable. The loop keeps moving and delivering
        // until nothing is incoming and DeliverNext returns true.
        queue->TransferIncoming();
        while (queue->IncomingCount() || !queue->DeliverNext())
            queue->TransferIncoming();
        // The list is copied and then cleared, so each call returns only the posts made since the
        // previous call.
        auto out = posts;
        posts.clear();
        return out;
    }

    static std::size_t Count(const std::vector<std::uint32_t>& posts, std::uint32_t msg)
    {
        return static_cast<std::size_t>(std::count(posts.begin(), posts.end(), msg));
    }

    // The fake proxy's "connectserver": records its arguments, then runs onConnect.
    void FakeConnect(std::function<void()> onConnect)
    {
        // Each argument is printed with Show and joined by spaces, so a login reads like
        // "\"real-user\" \"real-pw\" \"real.host\" 9101".
        proxy->Add("connectserver", [this, onConnect](DispArgs& a) {
            std::string line;
            for (auto& arg : a)
                line += (line.empty() ? "" : " ") + brokertest::Show(arg.value);
            connects.push_back(line);
            // The time of the connect is kept so a test can measure how long the login waited
            // after connectserver.
            connectTick = ticks;
            if (onConnect)
                onConnect();
            return Variant();
        });
        proxy->Add("GetAllOrders", [this](DispArgs&) {
            connects.push_back("GetAllOrders");
            return Variant();
        });
    }

    // Fires a broker status event the way a plugin does: from its own thread, queued for the main thread.
    void StatusFromBrokerThread(std::int32_t code)
    {
        // The 30 ms real-time sleep lets TryConnect reach its wait before the status arrives.
        // Going through TZADEventQueue delivers it on the main thread, inside that wait's pump.
        brokerThreads.emplace_back([this, code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            DispArgs args{{Variant(code), true}};
            events->Invoke("OnStatusUpdate", args);
        });
    }
    std::vector<std::thread> brokerThreads;

    // The clock starts well above zero. It only moves forward, and the delays in these tests are
    // measured against it.
    std::uint64_t ticks = 5000000;
    std::vector<std::uint32_t> posts;
    std::shared_ptr<TkvEventQueueThread> queue;
    std::shared_ptr<DispatchTable> proxy = std::make_shared<DispatchTable>();
    std::shared_ptr<TZADEventQueue> events = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>());
    std::vector<std::string> connects;
    std::uint64_t connectTick = 0;
    std::unique_ptr<TCVOrderServerForm> form;
};

// Status 1 brings the login and all three links up, and statuses 2 and 3 bring them down; each of
// these posts the order and quote link messages. Statuses 0 and 4 leave every flag as it was and
// post nothing.
TEST_F(BrokerLink, StatusTable)
{
    const struct {
        std::int32_t code;
        bool before;
        bool after;
        std::vector<std::uint32_t> posts;
    } cases[] = {
        {1, false, true, {WM_SRV_ORDERLINK, WM_SRV_QUOTELINK}},
        {2, true, false, {WM_SRV_ORDERLINK, WM_SRV_QUOTELINK}},
        {3, true, false, {WM_SRV_ORDERLINK, WM_SRV_QUOTELINK}},
        {0, true, true, {}},
        {0, false, false, {}},
        {4, true, true, {}},
        {4, false, false, {}},
    };
    MakeForm();
    for (const auto& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.code) + (c.before ? " from up" : " from down"));
        // All four flags start alike, so each case shows whether the status moves them together.
        form->LoggedIn = form->QuoteLinkUp = form->OrderLinkUp = form->ThirdLinkUp = c.before;
        form->HandleStatusUpdate(c.code);
        EXPECT_EQ(form->LoggedIn, c.after);
        EXPECT_EQ(form->QuoteLinkUp, c.after);
        EXPECT_EQ(form->OrderLinkUp, c.after);
        EXPECT_EQ(form->ThirdLinkUp, c.after);
        EXPECT_EQ(Posted(), c.posts);
        // Only a login asks for the broker's orders, a second later.
        ticks += 999;
        EXPECT_TRUE(Posted().empty());
        ticks += 1;
        EXPECT_EQ(Posted(), c.code == 1 ? std::vector<std::uint32_t>{WM_SRV_GETALLORDERS} : std::vector<std::uint32_t>{});
    }
}

TEST_F(BrokerLink, StatusOneStartsWaitingActions)
{
    // An order queued while the link was down: a late or unasked-for status 1 sends it on.
    MakeForm();
    // Orders are accepted only with this setting on, and only then does NewOrder leave an action
    // waiting in the queue.
    form->Settings.AcceptOrders = true;
    form->NewOrder(Variant("ESZ5"), Variant(""), 1, Variant(""), 0, 0, 0, 1, 0.0, 7, Variant("SIM-10001"));
    Posted();
    ASSERT_TRUE(form->HasQueuedActions());
    for (std::int32_t code : {2, 1}) {
        SCOPED_TRACE(code);
        form->HandleStatusUpdate(code);
        // Status 2 leaves the action waiting; status 1 posts exactly one PROCESSACTIONS to send
        // it.
        EXPECT_EQ(Count(Posted(), WM_SRV_PROCESSACTIONS), code == 1 ? 1u : 0u);
    }
}

TEST_F(BrokerLink, LoginEndsOnStatusOneAndAsksForAllOrdersASecondLater)
{
    // Each connectserver call triggers a status 1 from another thread, which ends the login wait.
    FakeConnect([this] { StatusFromBrokerThread(1); });
    MakeForm();
    const auto start = std::chrono::steady_clock::now();
    form->TryConnect();
    // This bound is in real time: the wait ends when the status arrives, not when the injected
    // clock passes a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(form->LoggedIn);
    EXPECT_TRUE(form->OrderLinkUp && form->QuoteLinkUp && form->ThirdLinkUp);
    EXPECT_EQ(connects.size(), 1u);
    auto posted = Posted();
    // One login attempt posts two status refreshes and one order-link message, but GETALLORDERS
    // only after the injected clock moves on 1000 ms.
    EXPECT_EQ(Count(posted, WM_SRV_REFRESHSTATUS), 2u);
    EXPECT_EQ(Count(posted, WM_SRV_ORDERLINK), 1u);
    EXPECT_EQ(Count(posted, WM_SRV_GETALLORDERS), 0u);
    ticks += 1000;
    posted = Posted();
    ASSERT_EQ(Count(posted, WM_SRV_GETALLORDERS), 1u);
    platform::Message m{WM_SRV_GETALLORDERS, 0, 0, 0};
    // The message is handled directly here, and handling it calls the proxy's GetAllOrders.
    form->WndProc(m);
    EXPECT_EQ(connects.back(), "GetAllOrders");
}

// No status ever arrives, so each wait has to end some other way. The ticker steps the clock 50 ms
// for each message pumped. In the first case the wait runs past 10000 ms after connectserver. In
// the second it ends once the program is marked as terminating, 2000 ms in.
TEST_F(BrokerLink, LoginWaitEndsWithoutStatusOne)
{
    const struct {
        const char* why;
        bool terminate;
    } cases[] = {{"the clock passes 10000 ms", false}, {"the program ends", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        connects.clear();
        Ticker ticker(ticks, 50);
        FakeConnect([&] { ticker.Start(); });
        if (c.terminate)
            ticker.onTick = [&] {
                if (ticks - connectTick >= 2000)
                    platform::SetTerminating(true);
            };
        MakeForm();
        // AutoConnect is set only after the form is made, so there is no login at start but the
        // waiting order can still ask for one.
        form->Settings.AutoConnect = true;
        // An order waits in the action queue; it asked for a login of its own.
        form->NewOrder(Variant("ESZ5"), Variant(""), 1, Variant(""), 0, 0, 0, 1, 0.0, 7, Variant("SIM-10001"));
        Posted();

        form->TryConnect();
        // The ticker is stopped and termination cleared before the checks, so neither one carries
        // over into Posted(), ProcessActions or the next case.
        ticker.running = false;
        platform::SetTerminating(false);
        EXPECT_FALSE(form->LoggedIn);
        ASSERT_EQ(connects.size(), 1u);
        if (c.terminate)
            EXPECT_LT(ticks - connectTick, 10000u);
        else
            EXPECT_GT(ticks - connectTick, 10000u);
        auto posted = Posted();
        // A failed login posts PROCESSACTIONS once, so the queued order is looked at again.
        EXPECT_EQ(Count(posted, WM_SRV_PROCESSACTIONS), 1u);
        // The waiting order asks again at once: one login attempt follows another.
        form->ProcessActions();
        EXPECT_EQ(Count(Posted(), WM_SRV_CONNECT), 1u);
    }
}

// UseSim 0, 1 and 2 select the real, sim and dev credentials. connectserver receives user,
// password, host and port, in that order.
TEST_F(BrokerLink, EachProfileReachesConnectServer)
{
    FakeConnect([this] { StatusFromBrokerThread(1); });
    MakeForm();
    const struct {
        int useSim;
        const char* expected;
    } cases[] = {
        {0, "\"real-user\" \"real-pw\" \"real.host\" 9101"},
        {1, "\"sim-user\" \"sim-pw\" \"sim.host\" 9102"},
        {2, "\"dev-user\" \"dev-pw\" \"dev.host\" 9103"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.useSim);
        auto& s = form->Settings;
        s.Username = "real-user", s.Password = "real-pw", s.Server = "real.host", s.Port = 9101;
        s.SimUsername = "sim-user", s.SimPassword = "sim-pw", s.SimServer = "sim.host", s.SimPort = 9102;
        s.DevUsername = "dev-user", s.DevPassword = "dev-pw", s.DevServer = "dev.host", s.DevPort = 9103;
        s.UseSim = c.useSim;
        // TryConnect reads what is on the Login page, not Settings, so the settings are copied to
        // the controls first.
        form->SettingsToControls(); // the login reads the Login page
        // Each case's status 1 leaves the form logged in, so the next case starts again from
        // logged out.
        form->LoggedIn = false;
        connects.clear();
        form->TryConnect();
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0], c.expected);
    }
}

TEST_F(BrokerLink, SecondConnectDuringALoginIsDropped)
{
    // The CONNECT posted here is handled inside the first login's pump. ConnectGuard is busy at
    // that point, so it starts no second connectserver.
    FakeConnect([this] {
        // The request arrives while the first login waits, and is handled inside that wait.
        platform::PostMessage(form->Handle(), WM_SRV_CONNECT, 0, 0);
        StatusFromBrokerThread(1);
    });
    MakeForm();
    form->Button_ConnectClick();
    // The button only posts a CONNECT; the login itself happens when TryConnect runs.
    ASSERT_EQ(Count(Posted(), WM_SRV_CONNECT), 1u);
    form->TryConnect();
    // The pump runs until no messages are left, so any CONNECT handled after the login ends has
    // had its chance too.
    brokertest::PumpUntil([] { return !platform::MessagesWaiting(); });
    EXPECT_TRUE(form->LoggedIn);
    EXPECT_EQ(connects.size(), 1u);
    // The guard is released after the login, so a later connect can go ahead.
    EXPECT_FALSE(form->ConnectGuard.IsBusy());
}

TEST_F(BrokerLink, ConnectAndDisconnectCommands)
{
    MakeForm();
    form->LoggedIn = form->QuoteLinkUp = form->OrderLinkUp = form->ThirdLinkUp = true;
    // While logged in, both connect commands post nothing.
    form->Button_ConnectClick();
    form->Connect1Click();
    EXPECT_TRUE(Posted().empty());

    form->Disconnect1Click();
    // Disconnecting clears only LoggedIn and posts a single status refresh.
    EXPECT_FALSE(form->LoggedIn);
    EXPECT_TRUE(form->QuoteLinkUp && form->OrderLinkUp && form->ThirdLinkUp); // the links keep their state
    EXPECT_EQ(Posted(), std::vector<std::uint32_t>{WM_SRV_REFRESHSTATUS});
    form->Button_DisconnectClick();
    // Disconnecting when already logged out posts nothing.
    EXPECT_TRUE(Posted().empty());

    form->Connect1Click();
    // Once logged out, the menu connect posts one CONNECT.
    EXPECT_EQ(Posted(), std::vector<std::uint32_t>{WM_SRV_CONNECT});
}

TEST_F(BrokerLink, ConnectServerFailureEndsTheAttempt)
{
    // connectserver throws instead of returning, so no status ever comes.
    proxy->Add("connectserver", [](DispArgs&) -> Variant { throw platform::OleError(platform::E_FAIL, "refused"); });
    MakeForm();
    form->TryConnect();
    EXPECT_FALSE(form->LoggedIn);
    // A failed attempt still posts the same two status refreshes and releases the guard, just as
    // when the wait runs out.
    EXPECT_EQ(Posted(), (std::vector<std::uint32_t>{WM_SRV_REFRESHSTATUS, WM_SRV_REFRESHSTATUS}));
    EXPECT_FALSE(form->ConnectGuard.IsBusy());
}

// Each API name is an unusable plugin folder or entry, or the simulator made to fail in Init.
// Creating the proxy writes exactly one log line with the expected text and leaves no proxy
// behind. A login with no proxy only refreshes the status.
TEST_F(BrokerLink, UnusableProxyLogsOneLineAndLeavesNoProxy)
{
    const struct {
        const char* api;
        const char* inLine;
    } cases[] = {
        {"Empty", "No such file"},
        {"NotALibrary", "Cannot load the broker proxy"},
        {"NoEntry", "is not a broker proxy plugin"},
        {"OldAbi", "interface version"},
        {"DataEntry", "ZAD API/DataEntry is unusable"},
        {"../Simulator", "is not offered"},
        {"Simulator", "Simulated failure of Init"}, // "Init" fails: the made object is not kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        // Init is made to throw only for the "Simulator" case, and the failure is turned off for
        // every other case.
        brokertest::SimControl(std::string("fail Init ") + (std::string(c.api) == "Simulator" ? "throw" : "off"));
        MakeForm(c.api);
        // Lines written while the form was being made are counted here, so the check below sees
        // only the line from this CreateBrokerProxy call.
        const auto before = form->LogLines().size();
        form->CreateBrokerProxy();
        const auto lines = form->LogLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find(c.inLine), std::string::npos) << lines.back();
        EXPECT_FALSE(form->ProxyCreated);
        EXPECT_TRUE(form->BrokerProxy.IsEmpty());
        form->TryConnect(); // nothing but a status refresh
        EXPECT_FALSE(form->LoggedIn);
        EXPECT_EQ(Posted(), (std::vector<std::uint32_t>{WM_SRV_REFRESHSTATUS, WM_SRV_REFRESHSTATUS}));
    }
    // The Init failure is turned off again, so later tests get a working simulator.
    brokertest::SimControl("fail Init off");
}

TEST_F(BrokerLink, SimulatorLoadsAndLogsIn)
{
    for (const char* api : {"Simulator", "Beta"}) { // "Beta" lies in "Vendor/Beta"
        SCOPED_TRACE(api);
        // The simulator's call record is cleared, so only this form's calls are counted.
        brokertest::SimControl("clear_calls");
        MakeForm(api);
        // The proxy is loaded while the form is made, from LastSelectedAPI.
        ASSERT_TRUE(form->ProxyCreated) << (form->LogLines().empty() ? "" : form->LogLines().back());
        form->Settings.Username = "anyone";
        form->Settings.Password = "anything";
        form->Settings.UseSim = 0;
        form->SettingsToControls();
        form->TryConnect();
        EXPECT_TRUE(form->LoggedIn);
        const auto calls = brokertest::SimCalls();
        // The simulator sees exactly two calls: Init, then connectserver.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "Init()");
        // rfind at position 0 checks only the start of the call, so the user and password must
        // match while the host and port that follow are not checked.
        EXPECT_EQ(calls[1].rfind("connectserver(\"anyone\", \"anything\", ", 0), 0u) << calls[1];
    }
}

} // namespace
