// The controller's host callback object is asked for without waiting for the host's factory. The
// news handled before the object exists reach it once it does, each once and as things stand
// then; with no object being made the handlers send nothing and keep nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CallbackHost.h"
#include "common/AutomationTestBus.h"
#include "common/PrivateBusFixture.h"
#include "common/ControllerFakes.h"
#include "common/TestWaits.h"
#include "host/HostCallbackUnit.h"

using controller_fakes::ControllerFixture;
using platform::Variant;

namespace {

constexpr std::initializer_list<std::uint32_t> kNewsMessages = {
    WM_SRV_ORDERSTATUS, WM_SRV_POSITIONINFO, WM_SRV_ACCOUNTINFO, WM_SRV_ACCOUNTLIST, WM_SRV_HEARTBEAT};

class HostCallbackTest : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        proxy.On("GetAccountInfo", [](platform::DispArgs& a) {
            a.at(0).value = Variant("info");
            return Variant();
        });
        proxy.On("GetAccountList", [](platform::DispArgs& a) {
            platform::SafeArray list = platform::SafeArray::Vector(platform::VarType::Variant, 1);
            list.PutFlat(0, Variant("ACC1"));
            a.at(0).value = Variant(std::move(list));
            return Variant();
        });
        auto order = std::make_unique<TCVOrderServerItem>();
        order->OrderRefId = 7;
        order->Symbol = "ES";
        order->OrderSize = 2;
        form->Orders->Add(std::move(order));
        holdCreation = true;
    }
    // Each kind of news handled twice, as quick repeats do.
    void RaiseEveryNewsTwice()
    {
        for (int i = 0; i < 2; ++i) {
            form->QueueOrderNews(7, -1);
            form->HandlePositionStatusUpdate("ACC1", "ES", 5000.0, i + 1);
            Variant info;
            form->GetAccountInfo(info);
            form->HeartBeat(5);
            Deliver(kNewsMessages);
            form->ReportAccountList();
        }
    }
    std::vector<std::string> Methods() const
    {
        std::vector<std::string> out;
        for (const auto& n : host.news)
            out.push_back(n.method);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(HostCallbackTest, NewsHandledWhileTheObjectIsMadeReachItOnceItExists)
{
    StartHost();
    RaiseEveryNewsTwice();
    EXPECT_TRUE(host.news.empty());
    // What does not concern the host is done at once: the account the position queries use.
    EXPECT_EQ(form->AccountName, "ACC1");
    // The order changes again before the object exists; the news tells its state by then.
    form->Orders->ItemAt(0)->Status = OrderStatus::Filled;
    form->Orders->ItemAt(0)->FillSize = 2;

    AnswerCreation(0);
    Deliver(kNewsMessages);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"OnAccountInfoUpdate", "OnAccountListUpdate",
                                                   "OnHeartBeatUpdate", "OnOrderStatusUpdate",
                                                   "OnPositionInfoUpdate"}));
    const auto orderNews = host.Of("OnOrderStatusUpdate");
    ASSERT_EQ(orderNews.size(), 1u);
    EXPECT_EQ(orderNews[0].args.at(2).value.ToInteger(), OrderStatus::Filled);
    EXPECT_EQ(orderNews[0].args.at(3).value.ToInteger(), 2);
    const auto positionNews = host.Of("OnPositionInfoUpdate");
    ASSERT_EQ(positionNews.size(), 1u);
    EXPECT_EQ(positionNews[0].args.at(4).value.ToInteger(), 2) << "the position's latest size";
    EXPECT_EQ(form->Orders->ItemAt(0)->HeartBeatCallerId, 5);

    // From now on news go straight out.
    host.news.clear();
    form->QueueOrderNews(7, -1);
    Deliver(kNewsMessages);
    EXPECT_EQ(host.news.size(), 1u);
}

// StopOrderProcessing while the object is being made: what was held is dropped, the object that
// comes after is released, and the heartbeat's orders are marked when it is handled, as without
// any object.
TEST_F(HostCallbackTest, AStopWhileTheObjectIsMadeDropsTheHeldNewsAndTheObject)
{
    StartHost();
    RaiseEveryNewsTwice();
    form->StopOrderProcessing();
    AnswerCreation(0);
    EXPECT_TRUE(form->HostCallback.IsEmpty());
    Deliver(kNewsMessages);
    form->HeartBeat(5);
    Deliver(kNewsMessages);
    EXPECT_TRUE(host.news.empty());
    EXPECT_EQ(form->Orders->ItemAt(0)->HeartBeatCallerId, 5);
}

// The making of the object leaves a trace in the log: one line while the host's name has no
// owner (the news is held and reaches the object once it exists), one when the making failed.
TEST_F(HostCallbackTest, WaitingForTheHostAndAFailedCreationAreLogged)
{
    platform::ObjectMade answer;
    std::function<void()> waiting;
    platform::SetOleObjectFactory(platform::WaitingOleObjectFactory(
        [&](const std::string&, platform::ObjectMade done, platform::ObjectWaiting w) {
            answer = std::move(done);
            waiting = std::move(w);
        }));
    auto linesWith = [&](const std::string& text) {
        const auto lines = form->LogLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };

    StartHost();
    ASSERT_TRUE(waiting);
    waiting();
    EXPECT_EQ(linesWith("Waiting for the host: nobody owns Corvalent.CVDataServerCallback"), 1);
    form->QueueOrderNews(7, -1);
    Deliver(kNewsMessages);
    EXPECT_TRUE(host.news.empty());
    answer(host.object, nullptr);
    Deliver(kNewsMessages);
    EXPECT_EQ(host.Of("OnOrderStatusUpdate").size(), 1u);
    EXPECT_EQ(linesWith("failed"), 0);

    StartHost();
    const platform::OleError failure(platform::REGDB_E_CLASSNOTREG, "Cannot create Corvalent.CVDataServerCallback");
    answer(nullptr, &failure);
    EXPECT_EQ(linesWith("Host call CreateInstance failed (80040154): Cannot create"), 1);
}

// A host that refuses a kind of news is named in the log once per method and object, not once
// per news.
TEST_F(HostCallbackTest, AFailingNewsCallIsLoggedOncePerMethod)
{
    holdCreation = false;
    CVOrderServerForm = form.get();   // the program's log
    host.failing["OnOrderStatusUpdate"] = "not this one";
    host.failing["OnHeartBeatUpdate"] = "nor this";
    StartHost();
    for (int i = 0; i < 3; ++i) {
        form->QueueOrderNews(7, -1);
        form->HeartBeat(-1);
        Deliver(kNewsMessages);
    }
    EXPECT_EQ(host.Of("OnOrderStatusUpdate").size(), 3u);
    CVOrderServerForm = nullptr;
    std::vector<std::string> failures;
    for (const std::string& line : form->LogLines())
        if (line.find("Host call") != std::string::npos)
            failures.push_back(line);
    ASSERT_EQ(failures.size(), 2u);
    std::sort(failures.begin(), failures.end());
    EXPECT_NE(failures[0].find("OnHeartBeatUpdate failed (80004005): nor this"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("OnOrderStatusUpdate for order 7 failed (80004005): not this one"), std::string::npos)
        << failures[1];
}

// News calls to objects of a host on the bus. A call made while the program waits for another
// host call's answer goes out without waiting, but its failure still reaches the log: the first
// failed call of each news method on each object is named, with its order, whatever the order in
// which objects fail and however their calls overlap.
class HostNewsOverBusTest : public WithPrivateBus<ControllerFixture> {
protected:
    enum class Answer { Takes, Refuses, Hangs };
    // One news call: to object 'X' or 'Y', for an order, answered how; `inner` calls are made
    // while the program waits for the first call's answer.
    struct Call {
        char object;
        int order;
        Answer answer;
        bool inner = false;
    };

    void SetUp() override
    {
        ControllerFixture::SetUp();
        static int n = 0;
        hostBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("newshost%1").arg(++n)));
        bushost = std::make_unique<simhost::CallbackHost>(*hostBus);
        QString error;
        ASSERT_TRUE(bushost->Start(&error)) << error.toStdString();
        // Each call is answered as its order says.
        bushost->OnNews([this](const simhost::NewsRecord& r) {
            const Answer a = answers[r.args.value(0).toInt()];
            bushost->FailWith(QString(), a == Answer::Refuses ? QStringLiteral("refused ") + r.args.value(0) : QString());
            bushost->DelayBy(QString(), a == Answer::Hangs ? -1 : 0);
            if (auto next = std::exchange(onReceived, nullptr))
                QTimer::singleShot(0, next);
        });
        platform::SetOleObjectFactory(nullptr);
        platform::SetOutgoingCallTimeout(1500);
        CVOrderServerForm = form.get();
    }
    void TearDown() override
    {
        CVOrderServerForm = nullptr;
        platform::SetOutgoingCallTimeout(5000);
        ControllerFixture::TearDown();
        bushost.reset();
        QDBusConnection::disconnectFromBus(hostBus->name());
    }
    Variant MakeObject()
    {
        bool done = false;
        platform::DispatchPtr made;
        platform::CreateOleObject(simhost::kServiceName, nullptr,
                                  [&](platform::DispatchPtr object, const platform::OleError*) {
                                      made = std::move(object);
                                      done = true;
                                  });
        WaitWhileMoving([&] { return done; }, [] { return 0; }, std::chrono::milliseconds(10000),
                        [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
        return made ? Variant(made) : Variant();
    }
    // The news failures logged since line `from`.
    std::vector<std::string> HostCallLines(std::size_t from) const
    {
        const auto log = form->LogLines();
        std::vector<std::string> out;
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].rfind("Host call", 0) == 0)
                out.push_back(log[i]);
        return out;
    }

    std::unique_ptr<QDBusConnection> hostBus;
    std::unique_ptr<simhost::CallbackHost> bushost;
    std::map<int, Answer> answers;
    std::function<void()> onReceived;   // once, when the host has the next call
};

TEST_F(HostNewsOverBusTest, TheFirstFailureOfEachObjectIsLoggedHoweverCallsOverlap)
{
    using A = Answer;
    const std::string later = "; later failures of this news are not logged";
    auto refused = [&](int order) {
        return "Host call OnOrderStatusUpdate for order " + std::to_string(order) + " failed (80020009): refused " +
               std::to_string(order) + later;
    };
    auto timedOut = [&](int order) {
        return "Host call OnOrderStatusUpdate for order " + std::to_string(order) +
               " failed (8001011F): no answer within 1.5 s" + later;
    };
    const struct {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::string> lines;   // in any order
    } cases[] = {
        {"a refusal by a new object while an older one's call waits",
         {{'X', 17, A::Hangs}, {'Y', 18, A::Refuses, true}},
         {timedOut(17), refused(18)}},
        {"a call that hangs while another one waits has a time-out of its own",
         {{'X', 17, A::Hangs}, {'Y', 18, A::Hangs, true}},
         {timedOut(17), timedOut(18)}},
        {"an object's own refusal inside its wait is its one line for the method",
         {{'X', 17, A::Hangs}, {'X', 18, A::Refuses, true}, {'X', 19, A::Takes, true}},
         {refused(18)}},
        {"objects failing in turns",
         {{'X', 17, A::Refuses}, {'Y', 18, A::Refuses}, {'X', 19, A::Refuses}, {'Y', 20, A::Refuses}},
         {refused(17), refused(18)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = form->LogLines().size();
        answers.clear();
        const std::map<char, Variant> objects{{'X', MakeObject()}, {'Y', MakeObject()}};
        ASSERT_TRUE(hostnews::HoldsObject(objects.at('X')) && hostnews::HoldsObject(objects.at('Y')));
        auto send = [&](const Call& call) {
            hostnews::OnOrderStatusUpdate(objects.at(call.object), call.order, true, 0, 0, 0.0);
        };
        for (const Call& call : c.calls)
            answers[call.order] = call.answer;
        // The inner calls go out once the host has the first one, while the program waits for it.
        bool innerSent = std::none_of(c.calls.begin(), c.calls.end(), [](const Call& k) { return k.inner; });
        if (!innerSent)
            onReceived = [&] {
                EXPECT_TRUE(platform::InsideOutgoingCall());
                for (const Call& call : c.calls)
                    if (call.inner)
                        send(call);
                innerSent = true;
            };
        for (const Call& call : c.calls)
            if (!call.inner)
                send(call);
        auto lines = [&] { return HostCallLines(from); };
        WaitWhileMoving([&] { return innerSent && lines().size() >= c.lines.size(); }, [&] { return lines().size(); },
                        std::chrono::milliseconds(5000),
                        [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
        // Whatever else is still on its way arrives.
        WaitWhileMoving([] { return false; }, [&] { return lines().size(); }, std::chrono::milliseconds(2000),
                        [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
        std::vector<std::string> got = lines(), want = c.lines;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

} // namespace
