// History through the bus: the host asks for daily, minute and tick history; the real program
// sends the requests to the simulated broker one at a time and its history thread delivers the
// rows and each request's end record to the simulated host, tag by tag.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <map>
#include <string>
#include <vector>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "platform/DBusVariant.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

using platform::Variant;

namespace {

constexpr int kDeadlineMs = 30000;

QVariant Sym(const char* s)
{
    return platform::VariantToDBus(Variant(s));
}

} // namespace

TEST(HistoryE2ETest, ThreeRequestsReachTheHostAsRowsAndEndRecordsInOrder)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();

    // Per record: "<tag> <rows>/<ids>" for data, "<tag> end" for the end record.
    std::vector<std::string> seen;
    std::map<int, int> rows;
    bool markerSeen = false;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind != QLatin1String("History")) {
            markerSeen = true;
            return;
        }
        if (r.inProgress == 0) {
            seen.push_back(std::to_string(r.tag) + " end");
            return;
        }
        // A notice (no fields) says a request still waits; a slow machine gets some.
        if (!r.fieldIds.IsArray()) {
            EXPECT_EQ(r.rowCount, 0);
            return;
        }
        std::string ids;
        for (std::int32_t id : r.fieldIds.Array().Integers())
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        seen.push_back(std::to_string(r.tag) + " " + ids);
        rows[r.tag] += r.rowCount;
        const auto& v = r.values.Array();
        EXPECT_EQ(v.Dimensions(), 2);
        EXPECT_LE(r.rowCount, v.Bound(1).count);
    });
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markerSeen; }, 1500);
    }, kDeadlineMs)) << "no stream";

    const double now = dt::Now();
    const double february = dt::EncodeDate(dt::DecodeDate(now).year, 2, 1);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 0, february, 11}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("nqz5"), 1, now, 12}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("CLF6"), 3, now, 13}).type(), QDBusMessage::ReplyMessage);

    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return !seen.empty() && seen.back() == "13 end"; }, kDeadlineMs))
        << seen.size() << " records";
    const std::string daily = "11 0,1,2,3,4,6,8", minute = "12 0,1,2,3,4,6", tick = "13 0,15,16,28";
    EXPECT_EQ(seen, (std::vector<std::string>{daily, daily, daily, "11 end", minute, minute, minute, "12 end", tick,
                                              tick, tick, "13 end"}));
    EXPECT_EQ(rows[11], 12);
    EXPECT_EQ(rows[12], 12);
    EXPECT_EQ(rows[13], 12);
    road.Invoke("StopStreaming");
}
