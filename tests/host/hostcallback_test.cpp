// The controller's host callback object is asked for without waiting for the host's factory. The
// news handled before the object exists reach it once it does, each once and as things stand
// then; with no object being made the handlers send nothing and keep nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ControllerFakes.h"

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
    EXPECT_NE(failures[1].find("OnOrderStatusUpdate failed (80004005): not this one"), std::string::npos)
        << failures[1];
}

} // namespace
