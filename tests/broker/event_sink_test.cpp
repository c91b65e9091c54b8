// The broker event sink: which handler each member reaches and with what, the dropping rules,
// failure results and how repeated failures are logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "broker/CVZADEventUnit.h"
#include "common/BrokerTestSupport.h"
#include "common/TestWaits.h"

using brokertest::Args;
using brokertest::Only;
using brokertest::RecordingHandlers;
using platform::DispArgs;
using platform::SafeArray;
using platform::Variant;

namespace {

Variant Doubles(std::initializer_list<double> values)
{
    // The array is one-dimensional with one slot per value, filled by flat index from 0, so
    // Doubles({1.5, 2.5}) holds 1.5 at 0 and 2.5 at 1.
    auto a = SafeArray::Vector(platform::VarType::Double, static_cast<std::int32_t>(values.size()));
    std::size_t k = 0;
    for (double v : values)
        a.PutFlat(k++, Variant(v));
    return Variant(std::move(a));
}

// One routing case: the member is reached once by this name and once by this DISPID, with the same
// arguments each time.
struct RouteCase {
    const char* member;
    std::int32_t dispId;
    DispArgs args;
    const char* expected; // the handler call; "" when the event is dropped
};

// The parameter is an index into RouteCases(), which is rebuilt for every test instance.
class EventRouting : public ::testing::TestWithParam<int> {};

std::vector<RouteCase> RouteCases()
{
    // One array serves every array parameter, which is why each one prints as [1.5,2.5] in the
    // expected handler call.
    const Variant arr = Doubles({1.5, 2.5});
    return {
        {"OnStatusUpdate", 1, Args({Variant(1)}), "HandleStatusUpdate(1)"},
        {"OnPriceUpdate", 3,
         Args({Variant("ESZ5"), Variant(5000.25), Variant(3), Variant(5000.0), Variant(4), Variant(45000.5), Variant(5000.0),
               Variant(1), Variant(4990.0), Variant(5010.0), Variant(4980.0), Variant(1200), Variant(300), Variant(4995.0)}),
         "HandlePriceUpdate(\"ESZ5\", 5000.25, 3, 5000, 4, 45000.5, 5000, 1, 4990, 5010, 4980, 1200, 300, 4995)"},
        {"OnError", 4, Args({Variant(42), Variant("Bad thing")}), "HandleError(\"42 Bad thing\")"},
        {"OnError", 4, Args({Variant(42), Variant("")}), "HandleError(\"42 \")"},
        {"OnSpecUpdate", 5,
         Args({Variant("CLF6"), Variant(1000.0), Variant(1), Variant(2026), Variant(10), Variant(0.01), Variant("NYMEX"),
               Variant("Crude Oil")}),
         "HandleSpecUpdate(\"CLF6\", 1000, 1, 2026, 10, 0.01, \"NYMEX\", \"Crude Oil\")"},
        {"OnTickUpdate", 6,
         Args({Variant("NQZ5"), Variant(1.0), Variant(2), Variant(3.0), Variant(4), Variant(5.0), Variant(6.0), Variant(7),
               Variant(8)}),
         "HandleTickUpdate(\"NQZ5\", 1, 2, 3, 4, 5, 6, 7, 8)"},
        {"OnDepthUpdate", 2, Args({Variant("ESZ5"), arr, arr, arr, arr}),
         "HandleDepthUpdate(\"ESZ5\", [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5])"},
        {"OnDailyDataUpdate", 7, Args({Variant("ESZ5"), arr, arr, arr, arr, arr, arr, arr, Variant(2)}),
         "HandleDailyDataUpdate(\"ESZ5\", [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], 2)"},
        {"OnMinuteDataUpdate", 8, Args({Variant("ESZ5"), arr, arr, arr, arr, arr, arr, Variant(2)}),
         "HandleMinuteDataUpdate(\"ESZ5\", [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], 2)"},
        {"OnTickDataUpdate", 9, Args({Variant("ESZ5"), arr, arr, arr, arr, Variant(2)}),
         "HandleTickDataUpdate(\"ESZ5\", [1.5,2.5], [1.5,2.5], [1.5,2.5], [1.5,2.5], 2)"},
        {"OnOrderStatusUpdate", 10,
         Args({Variant(500001), Variant("SIM-1"), Variant("ESZ5"), Variant(0), Variant(1), Variant(10), Variant(4999.5),
               Variant(0), Variant(2), Variant(4), Variant(4999.25)}),
         "HandleOrderStatusUpdate(500001, \"SIM-1\", \"ESZ5\", 0, 1, 10, 4999.5, 0, 2, 4, 4999.25)"},
        {"OnOrderIDAssigned", 11, Args({Variant(1001), Variant(500001)}), "HandleOrderIDAssigned(1001, 500001)"},
        {"OnPositionStatusUpdate", 12, Args({Variant("SIM-1"), Variant("ESZ5"), Variant(5000.5), Variant(-3)}),
         "HandlePositionStatusUpdate(\"SIM-1\", \"ESZ5\", 5000.5, -3)"},
        // The account is a variant: a number is text, Null or an array drops the event.
        {"OnPositionStatusUpdate", 12, Args({Variant(77), Variant("ESZ5"), Variant(1.0), Variant(1)}),
         "HandlePositionStatusUpdate(\"77\", \"ESZ5\", 1, 1)"},
        {"OnPositionStatusUpdate", 12, Args({Variant::Null(), Variant("ESZ5"), Variant(1.0), Variant(1)}), ""},
        {"OnPositionStatusUpdate", 12, Args({arr, Variant("ESZ5"), Variant(1.0), Variant(1)}), ""},
        {"OnStreamUpdate", 13, Args({Variant("ESZ5"), Variant(45000.5), Variant(5000.0), Variant(2), Variant(1)}),
         "HandleStreamUpdate(\"ESZ5\", 45000.5, 5000, 2, 1)"},
        {"OnStreamUpdate", 13, Args({Variant(12345), Variant(1.0), Variant(2.0), Variant(3), Variant(4)}),
         "HandleStreamUpdate(\"12345\", 1, 2, 3, 4)"},
        {"OnStreamUpdate", 13, Args({Variant::Null(), Variant(1.0), Variant(2.0), Variant(3), Variant(4)}), ""},
        {"OnStreamUpdate", 13, Args({arr, Variant(1.0), Variant(2.0), Variant(3), Variant(4)}), ""},
    };
}

TEST_P(EventRouting, ByNameAndByDispIdReachTheSameHandler)
{
    // The case is copied out of a freshly built vector, so nothing a run does to its arguments
    // carries over to the next instance.
    const RouteCase c = RouteCases()[GetParam()];
    // Both binding routes run against a fresh handler recorder and sink, so a call recorded by the
    // first route cannot be counted for the second.
    for (bool byName : {true, false}) {
        SCOPED_TRACE(std::string(c.member) + (byName ? " by name" : " by DISPID"));
        RecordingHandlers handlers;
        TCVZADEvent sink(&handlers);
        // Binding only checks the arguments against the member and returns a callable; the handler
        // runs when that callable is applied to a sink.
        auto call = byName ? TCVZADEvent::Bind(c.member, c.args) : TCVZADEvent::BindDispId(c.dispId, c.args);
        // A dropped event still returns S_OK: dropping shows only as a missing handler call.
        EXPECT_EQ(call(sink), platform::S_OK);
        const auto calls = handlers.Calls();
        // An empty expected string marks a dropped event, checked here by its first character.
        if (*c.expected == '\0') {
            // The streamed message is evaluated only when the check fails, so calls.front() runs
            // only when the vector holds at least one call.
            EXPECT_TRUE(calls.empty()) << calls.front();
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], c.expected);
        }
    }
}

// The range runs from 0 to the case count, giving one test instance per routing case, including
// the several cases that share a member.
INSTANTIATE_TEST_SUITE_P(AllMembers, EventRouting, ::testing::Range(0, static_cast<int>(RouteCases().size())));

// Three routes reach the depth handler: a direct call on the sink, DISPID 2, and the member name
// in lower case. All three must give the same handler call.
TEST(EventSink, DepthIsTheSixthSlotButDispIdTwo)
{
    RecordingHandlers handlers;
    TCVZADEvent sink(&handlers);
    // Calling through the class pointer reaches the handler without the dispatch layer that Bind
    // and BindDispId go through.
    TCVZADEvent* asInterface = &sink;
    const Variant arr = Doubles({1.0});
    asInterface->OnDepthUpdate("ESZ5", arr, arr, arr, arr);
    TCVZADEvent::BindDispId(2, Args({Variant("ESZ5"), arr, arr, arr, arr}))(sink);
    // The name lookup ignores case: "ondepthupdate" binds to OnDepthUpdate.
    TCVZADEvent::Bind("ondepthupdate", Args({Variant("ESZ5"), arr, arr, arr, arr}))(sink);
    const auto calls = handlers.Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls)
        EXPECT_EQ(c, "HandleDepthUpdate(\"ESZ5\", [1], [1], [1], [1])");
    // DispIdOf maps the name back to 2, the same id that BindDispId used above.
    EXPECT_EQ(TCVZADEvent::DispIdOf("OnDepthUpdate"), 2);
}

// Each malformed call must throw platform::OleError from Bind itself, with the expected code. No
// sink is built, so these failures happen before any handler could run.
TEST(EventSink, MalformedCallsFailWhenBound)
{
    const struct {
        const char* member;
        DispArgs args;
        platform::HRESULT code;
    } cases[] = {
        {"OnNoSuchEvent", Args({}), platform::DISP_E_UNKNOWNNAME},
        {"OnStatusUpdate", Args({}), platform::DISP_E_BADPARAMCOUNT},
        {"OnOrderIDAssigned", Args({Variant(1)}), platform::DISP_E_BADPARAMCOUNT},
        {"OnStatusUpdate", Args({Variant("abc")}), platform::DISP_E_TYPEMISMATCH},
        // A wide-string parameter cannot take Null: the dispatch refuses it before any member runs.
        {"OnError", Args({Variant(1), Variant::Null()}), platform::DISP_E_TYPEMISMATCH},
    };
    // An unknown name, a wrong argument count in either direction, and an argument that cannot
    // convert each give their own error code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        try {
            TCVZADEvent::Bind(c.member, c.args);
            // Reached only when Bind returns instead of throwing, so binding a malformed call
            // counts as a test failure.
            ADD_FAILURE() << "bound";
        } catch (const platform::OleError& e) {
            EXPECT_EQ(e.Code(), c.code);
        }
    }
}

// Handler exceptions turn into a failure result, and ReportQueuedFailure logs that result through
// HandleError. Each member keeps its own series: its first failure is written in full and later
// ones are counted. The count is written by the first failure that comes at least a minute after
// the series began. The timeline below runs on an injected millisecond clock that starts at 5000.
TEST(EventSink, ARepeatedFailureIsLoggedOnceThenCounted)
{
    // Only these two handlers throw, so every other call is still recorded, including the
    // HandleError lines being checked.
    struct FailingHandlers : RecordingHandlers {
        void HandleDepthUpdate(const std::string&, const Variant&, const Variant&, const Variant&, const Variant&) override
        {
            throw std::runtime_error("Array index out of bounds");
        }
        void HandleOrderIDAssigned(std::int32_t, std::int32_t) override
        {
            throw std::runtime_error("Array index out of bounds");
        }
    } handlers;
    TCVZADEvent sink(&handlers);
    std::uint64_t now = 5000;
    // The sink reads time only through this clock, so moving `now` is how the test steps through
    // the minute boundaries.
    sink.SetClock([&] { return now; });
    const Variant arr = Doubles({1.0});
    // The code returned by the bound call goes with the member's DISPID to ReportQueuedFailure,
    // which does the logging.
    auto fail = [&](const char* member, DispArgs args) {
        sink.ReportQueuedFailure(TCVZADEvent::DispIdOf(member), TCVZADEvent::Bind(member, args)(sink));
    };
    // Only the HandleError calls are kept, which leaves just the failure log lines.
    auto logged = [&] { return Only(handlers.Calls(), "HandleError"); };
    const DispArgs depth = Args({Variant("ESZ5"), arr, arr, arr, arr});
    // Of these 500 failures, only the first is written; the other 499 are counted.
    for (int k = 0; k < 500; ++k)
        fail("OnDepthUpdate", depth);
    // A failure in a different member starts its own series and is written in full, even while the
    // depth series is still counting.
    fail("OnOrderIDAssigned", Args({Variant(1), Variant(2)}));
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "HandleError(\"Broker event OnDepthUpdate failed (8000FFFF): Array index out of bounds\")",
                            "HandleError(\"Broker event OnOrderIDAssigned failed (8000FFFF): Array index out of bounds\")"}));
    // At 35000 only 30 s have passed since the series began at 5000, so the flush writes nothing.
    now += 30000;
    sink.FlushFailureCounts();
    EXPECT_EQ(logged().size(), 2u) << "a count is written once a minute";
    // At 66000 the series is 61 s old. This failure makes 500 counted failures (499 earlier plus
    // this one) and is reported as the count line.
    now += 31000;
    fail("OnDepthUpdate", depth);
    ASSERT_EQ(logged().size(), 3u);
    EXPECT_EQ(logged()[2], "HandleError(\"Broker event OnDepthUpdate failed 500 more times in 61 s, the last "
                           "(8000FFFF): Array index out of bounds\")");
    // A quiet minute ends the series: the next failure is logged in full.
    now += 60000;
    // Each flush comes after a minute with no new depth failure, and neither one writes a line.
    sink.FlushFailureCounts();
    now += 60000;
    sink.FlushFailureCounts();
    EXPECT_EQ(logged().size(), 3u);
    fail("OnDepthUpdate", depth);
    ASSERT_EQ(logged().size(), 4u);
    // Once the series has ended, the next failure reads exactly like the very first one.
    EXPECT_EQ(logged()[3], logged()[0]);
}

} // namespace
