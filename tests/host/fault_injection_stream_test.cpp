// Broker faults during the market-data stream: each subscription call and "RequestData" fails by
// an exception, by silence or by a late answer while the host subscribes, unsubscribes and asks
// for history. Throughout, the program answers the host; afterwards every history request has
// ended once (or was cancelled), the stream serves new subscriptions and requests, and stopping
// it releases the host's objects and the program's threads.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <string>
#include <string_view>

#include "CallbackHost.h"
#include "common/FaultInjectionSupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

namespace {

constexpr int kDeadlineMs = 30000;
constexpr int kLateMs = 600;

struct StreamFault {
    const char* method;
    const char* mode;   // throw | silent | late
};

const StreamFault kFaults[] = {
    {"SubscribeContract", "throw"},   {"SubscribeContract", "silent"},   {"SubscribeContract", "late"},
    {"Subscribe", "throw"},           {"Subscribe", "silent"},           {"Subscribe", "late"},
    {"SubscribeDepth", "throw"},      {"SubscribeDepth", "silent"},      {"SubscribeDepth", "late"},
    {"UnsubscribeContract", "throw"}, {"UnsubscribeContract", "silent"}, {"UnsubscribeContract", "late"},
    {"UnsubscribeDepth", "throw"},    {"UnsubscribeDepth", "silent"},    {"UnsubscribeDepth", "late"},
    {"RequestData", "throw"},         {"RequestData", "silent"},         {"RequestData", "late"},
};

QVariant Sym(const QString& s)
{
    return platform::VariantToDBus(platform::Variant(s.toStdString()));
}

} // namespace

// The faults of one proxy method a program: each method's cases are a test of their own, short
// enough for a slow machine and run side by side where there are cores.
class EveryProxyFaultOfTheStream : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryProxyFaultOfTheStream, EndsEveryRequestAndLeavesNothingBehind)
{
    // Symbols the broker does not list stream too, so every case has fresh ones.
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_unknown on\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int threadsBefore = faults::ProgramThreads(road);

    const int probeId = 9;
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, probeId)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, probeId) == OrderStatus::Open; }));

    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return host.Feed().Records() > 0; }, 1500);
    }, kDeadlineMs)) << "no stream";
    auto records = [&](const QString& kind, const QString& symbol) {
        return host.Feed().Symbols(kind).value(symbol).records;
    };
    auto ended = [&](int tag) { return host.Feed().History().value(tag).ended; };

    qint64 longest = 0;
    int caseNo = 0;
    QList<int> cancelled;
    for (const StreamFault& f : kFaults) {
        ++caseNo;
        if (std::string_view(f.method) != GetParam())
            continue;
        const std::string name = std::string(f.method) + " " + f.mode;
        SCOPED_TRACE(name);
        const QString mode = QString::fromLatin1(f.mode);
        const QString quotes = QStringLiteral("QF%1").arg(caseNo), depth = QStringLiteral("DF%1").arg(caseNo);
        const QString again = QStringLiteral("QA%1").arg(caseNo);
        const int tag = caseNo * 10 + 1, tagAfter = caseNo * 10 + 2;

        ResponsivenessProbe probe(road, probeId);
        ASSERT_FALSE(road.Sim(mode == "late" ? QStringLiteral("late %1 %2").arg(QLatin1String(f.method)).arg(kLateMs)
                                             : QStringLiteral("fail %1 %2").arg(QLatin1String(f.method), mode))
                         .startsWith("error"));
        ASSERT_EQ(road.Invoke("AddSymbol", {Sym(quotes)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("AddDepthSymbol", {Sym(depth)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym(quotes), 1, dt::Now(), tag}).type(), QDBusMessage::ReplyMessage);
        AutomationTestBus::WaitFor([] { return false; }, 1500);   // the stream runs under the fault
        ASSERT_EQ(road.Invoke("DeleteSymbol", {Sym(quotes)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("DeleteDepthSymbol", {Sym(depth)}).type(), QDBusMessage::ReplyMessage);
        const QString answer = road.Sim(QStringLiteral("fail %1 off\nlate %1 0").arg(QLatin1String(f.method)));
        ASSERT_FALSE(answer.startsWith("error")) << answer.toStdString();

        // A request the broker never answers waits for its time-out (15 s); the host cancels it.
        // Every other one ends, a failed call with an empty answer.
        if (QString::fromLatin1(f.method) == QLatin1String("RequestData") && mode == QLatin1String("silent")) {
            EXPECT_FALSE(ended(tag));
            ASSERT_EQ(road.Invoke("CancelRequest", {tag}).type(), QDBusMessage::ReplyMessage);
            cancelled << tag;
        } else {
            EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return ended(tag); }, kDeadlineMs)) << "request " << tag;
        }
        // Once the fault is gone a new symbol streams and a new request ends.
        ASSERT_EQ(road.Invoke("AddSymbol", {Sym(again)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym(again), 1, dt::Now(), tagAfter}).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return records("Snapshot", again) > 2 && ended(tagAfter); },
                                               kDeadlineMs))
            << "after the fault: " << records("Snapshot", again) << " records of " << again.toStdString()
            << ", request ended " << ended(tagAfter);
        ASSERT_EQ(road.Invoke("DeleteSymbol", {Sym(again)}).type(), QDBusMessage::ReplyMessage);

        EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the fault";
        EXPECT_TRUE(probe.HasAnswered()) << "the program answered no GetOrderStatus";
        EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
        longest = std::max(longest, probe.LongestMs());
    }
    faults::NoteLongest(std::string("during broker faults of ") + GetParam() + " on the stream", longest);

    // Every request ended once, but the cancelled ones, which sent nothing after their cancel.
    AutomationTestBus::WaitFor([] { return false; }, 500);
    const auto& history = host.Feed().History();
    for (auto it = history.begin(); it != history.end(); ++it) {
        SCOPED_TRACE(it.key());
        EXPECT_EQ(it.value().afterEnd, 0);
        if (!cancelled.contains(it.key())) {
            EXPECT_TRUE(it.value().ended);
        }
    }
    EXPECT_EQ(faults::StatusOf(road, probeId), OrderStatus::Open);

    // Stopping the stream releases the feed threads' host objects and the threads themselves.
    ASSERT_EQ(road.Invoke("StopStreaming").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 0; }, kDeadlineMs))
        << host.LiveObjects() << " host objects left";
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::ProgramThreads(road) <= threadsBefore; }, kDeadlineMs))
        << faults::ProgramThreads(road) << " threads, " << threadsBefore << " before streaming";
    EXPECT_EQ(road.Program().state(), QProcess::Running);    // Every pooled job and request came back.
    EXPECT_EQ(faults::RestartStreamEndAndReadPools(road).join(", ").toStdString(),
              "feed-jobs-free 10000/10000, history-requests-free 2000/2000");
}

INSTANTIATE_TEST_SUITE_P(FaultInjectionStreamTest, EveryProxyFaultOfTheStream,
                         ::testing::ValuesIn(faults::MethodsOf(kFaults)),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
