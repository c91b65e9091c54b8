// Loading proxy plugins, and the simulated broker through the real plugin boundary: its login,
// order handling, tables and scripted failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "broker/BrokerPlugin.h"
#include "common/BrokerTestSupport.h"

using brokertest::PumpUntil;
using brokertest::RecordingSink;
using platform::Variant;

namespace {

// Each case points CreatePluginObject at a CVZAD.DLL in its own folder under the program's "ZAD
// API" folder. The call must throw an OleError whose text contains the case's fragment and whose
// code is negative. Reaching ADD_FAILURE means a proxy object was created where none should be.
TEST(PluginLoad, FailuresRaiseAReadableError)
{
    const struct {
        const char* folder;
        const char* type;
        const char* inMessage;
    } cases[] = {
        {"Empty", CVZAD_PROXY_TYPE_NAME, "No such file"},
        {"NotALibrary", CVZAD_PROXY_TYPE_NAME, "Cannot load the broker proxy"},
        {"NoEntry", CVZAD_PROXY_TYPE_NAME, "is not a broker proxy plugin"},
        {"OldAbi", CVZAD_PROXY_TYPE_NAME, "interface version 101"},
        {"DataEntry", CVZAD_PROXY_TYPE_NAME, "is unusable: its CVZAD.DLL exports CVZAD_PluginAbiVersion, but not as a function"},
        {"Simulator", "CVZAD.SomethingElse", "Type not found: CVZAD.SomethingElse"},
    };
    // SCOPED_TRACE adds the folder name to any failure, because the six cases share the same
    // assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string path = brokertest::BrokerProgramFolder() + "/ZAD API/" + c.folder + "/CVZAD.DLL";
        try {
            broker::CreatePluginObject(path, c.type, std::make_shared<RecordingSink>());
            ADD_FAILURE() << "created";
        } catch (const platform::OleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos) << e.what();
            EXPECT_LT(e.Code(), 0);
        }
    }
}

// Each test starts from a reset simulator, a fresh RecordingSink and a proxy loaded from the
// simulator library. Every event the proxy raises is recorded in sink, which is what the tests
// inspect.
class Simulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting comes first, so scripted settings and order numbers from an earlier test
        // cannot leak into this one.
        brokertest::ResetSimulator();
        sink = std::make_shared<RecordingSink>();
        proxy = broker::CreatePluginObject(brokertest::SimulatorLibrary(), CVZAD_PROXY_TYPE_NAME, sink);
    }

    // Every argument is passed by reference (the true flag), and after Invoke each value is copied
    // back into the caller's Variant in the same order. This is how out-arguments such as
    // GetAccountList's list reach the test.
    Variant Call(const char* method, std::vector<Variant*> args = {})
    {
        platform::DispArgs call;
        for (Variant* v : args)
            call.push_back({*v, true});
        Variant result = proxy->Invoke(method, call);
        for (std::size_t k = 0; k < args.size(); ++k)
            *args[k] = call[k].value;
        return result;
    }

    std::int32_t Submit(const char* symbol, std::int32_t type, std::int32_t modifier, double price, std::int32_t size)
    {
        // Every order goes to account SIM-10001 with a final argument of 0. ToInteger turns a
        // result that is not an integer into the OleError that ScriptedFailuresOfAnyMethod
        // expects.
        Variant account("SIM-10001"), sym(symbol), t(type), m(modifier), p(price), s(size), tf(0);
        return Call("SubmitOrder", {&account, &sym, &t, &m, &p, &s, &tf}).ToInteger();
    }

    // Returns true once the sink holds an event that Has matches against prefix, and false if
    // PumpUntil gives up first.
    bool WaitFor(const std::string& prefix) { return PumpUntil([&] { return sink->Has(prefix); }); }

    std::shared_ptr<RecordingSink> sink;
    platform::DispatchPtr proxy;
};

TEST_F(Simulator, LogsInAfterADelayFromItsOwnThread)
{
    Variant user("trader"), password("secret"), server("sim.example"), port(9200);
    Call("Init");
    Call("connectserver", {&user, &password, &server, &port});
    // This check runs straight after connectserver returns and before anything is pumped, so a
    // status event raised inside the call would fail it.
    EXPECT_FALSE(sink->Has("OnStatusUpdate")); // not inside the call
    EXPECT_TRUE(WaitFor("OnStatusUpdate(1)"));
    EXPECT_EQ(brokertest::SimCalls(),
              (std::vector<std::string>{"Init()", "connectserver(\"trader\", \"secret\", \"sim.example\", 9200)"}));
}

TEST_F(Simulator, ScriptedLoginAnswers)
{
    brokertest::SimControl("login_status 3");
    Variant user("trader"), password("x"), server("s"), port(1);
    Call("connectserver", {&user, &password, &server, &port});
    EXPECT_TRUE(WaitFor("OnStatusUpdate(3)"));

    sink->Clear();
    // With a silent failure, connectserver raises nothing. The "status 2" command then pushes a
    // status directly, so after Clear the only event must be OnStatusUpdate(2).
    brokertest::SimControl("fail connectserver silent");
    Call("connectserver", {&user, &password, &server, &port});
    brokertest::SimControl("status 2");
    EXPECT_TRUE(WaitFor("OnStatusUpdate(2)"));
    EXPECT_EQ(sink->Events(), std::vector<std::string>{"OnStatusUpdate(2)"});
}

// Buying 2 and then selling 1 at the ESZ5 price of 5000 should leave a position of 1. The second
// call's id must be exactly one above the first's, and the broker number 500001 must be assigned
// to the first.
TEST_F(Simulator, MarketOrderGetsIdsFillAndPosition)
{
    const std::int32_t first = Submit("ESZ5", 0, 0, 0.0, 2);
    const std::int32_t second = Submit("ESZ5", 1, 0, 0.0, 1);
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(WaitFor("OnPositionStatusUpdate(\"SIM-10001\", \"ESZ5\", 5000, 1)"));
    const auto events = sink->Events();
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    const std::string assigned = "OnOrderIDAssigned(" + std::to_string(first) + ", 500001)";
    const std::string open = "OnOrderStatusUpdate(500001, \"SIM-10001\", \"ESZ5\", 0, 0, 2, 0, 0, 0, 0, 0)";
    // This differs from the open update only in its last three fields: 0, 0, 0 while the order is
    // open, and 1, 2, 5000 once both lots are filled at 5000.
    const std::string filled = "OnOrderStatusUpdate(500001, \"SIM-10001\", \"ESZ5\", 0, 0, 2, 0, 0, 1, 2, 5000)";
    ASSERT_LT(at(filled), static_cast<long>(events.size()));
    EXPECT_LT(at(assigned), at(open));
    EXPECT_LT(at(open), at(filled));
    // The position of 2 reported for the first order must come after that order's fill.
    EXPECT_LT(at(filled), at("OnPositionStatusUpdate(\"SIM-10001\", \"ESZ5\", 5000, 2)"));
}

// A limit buy of 10 at 74.5, with fill_parts 3, should fill in parts of 3. It stays unfilled while
// the price is at 74.60. At 74.40 it reports partial fills of 3 and 6 (field 2) and then all 10
// (field 1), priced at 74.4.
TEST_F(Simulator, LimitOrderFillsInPartsWhenThePriceCrosses)
{
    brokertest::SimControl("fill_parts 3");
    Submit("CLF6", 0, 1, 74.5, 10);
    ASSERT_TRUE(WaitFor("OnOrderStatusUpdate(500001, \"SIM-10001\", \"CLF6\", 0, 1, 10, 74.5, 0, 0"));
    brokertest::SimControl("price CLF6 74.60");
    // This wait is expected to time out, because 74.60 is above the buy limit.
    EXPECT_FALSE(PumpUntil([&] { return sink->Has("OnPositionStatusUpdate"); }, std::chrono::milliseconds(100)));
    brokertest::SimControl("price CLF6 74.40");
    ASSERT_TRUE(WaitFor("OnOrderStatusUpdate(500001, \"SIM-10001\", \"CLF6\", 0, 1, 10, 74.5, 0, 1, 10, 74.4)"));
    EXPECT_TRUE(sink->Has("OnOrderStatusUpdate(500001, \"SIM-10001\", \"CLF6\", 0, 1, 10, 74.5, 0, 2, 3, 74.4)"));
    EXPECT_TRUE(sink->Has("OnOrderStatusUpdate(500001, \"SIM-10001\", \"CLF6\", 0, 1, 10, 74.5, 0, 2, 6, 74.4)"));
    EXPECT_TRUE(sink->Has("OnPositionStatusUpdate(\"SIM-10001\", \"CLF6\", 74.4, 10)"));
}

TEST_F(Simulator, SymbolsOutsideTheTableTrade)
{
    Submit("ES", 0, 0, 0.0, 1);     // a known root: its contract's price
    Submit("XYZ", 1, 0, 0.0, 1);    // anything else starts from 100
    EXPECT_TRUE(WaitFor("OnPositionStatusUpdate(\"SIM-10001\", \"ES\", 5000, 1)"));
    EXPECT_TRUE(WaitFor("OnPositionStatusUpdate(\"SIM-10001\", \"XYZ\", 100, -1)"));
}

// Buying INT32_MAX first gives the position 2147483647. A further buy of 1 is rejected as order
// 500002, with status 8 and nothing filled. Two sells of INT32_MAX then take the position to 0 and
// to -2147483647. The final sell of 1, order 500005, is rejected as well, so the position never
// reaches -2147483648 even though an int32 can hold it.
TEST_F(Simulator, AFillThatWouldTakeThePositionBeyond32BitsIsRejected)
{
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    Submit("ESZ5", 0, 0, 0.0, most);
    ASSERT_TRUE(WaitFor("OnPositionStatusUpdate(\"SIM-10001\", \"ESZ5\", 5000, 2147483647)"));
    Submit("ESZ5", 0, 0, 0.0, 1);
    EXPECT_TRUE(WaitFor("OnOrderStatusUpdate(500002, \"SIM-10001\", \"ESZ5\", 0, 0, 1, 0, 0, 8, 0, 0)"));
    // The other way the position may go all the way down again, and no further than its negative.
    Submit("ESZ5", 1, 0, 0.0, most);
    Submit("ESZ5", 1, 0, 0.0, most);
    Submit("ESZ5", 1, 0, 0.0, 1);
    EXPECT_TRUE(WaitFor("OnOrderStatusUpdate(500005, \"SIM-10001\", \"ESZ5\", 1, 0, 1, 0, 0, 8, 0, 0)"));
    EXPECT_TRUE(sink->Has("OnPositionStatusUpdate(\"SIM-10001\", \"ESZ5\", 5000, -2147483647)"));
    // Every recorded event is checked, so no update may ever report -2147483648.
    for (const std::string& e : sink->Events())
        EXPECT_EQ(e.find("OnPositionStatusUpdate(\"SIM-10001\", \"ESZ5\", 5000, -2147483648"), std::string::npos) << e;
}

// A limit buy at 4000 rests, because the ESZ5 market is at 5000. An order of size 0 becomes 500002
// and is rejected with status 8.
TEST_F(Simulator, CancelAndReject)
{
    Submit("ESZ5", 0, 1, 4000.0, 1);  // rests far below the market
    Submit("ESZ5", 0, 0, 0.0, 0);     // no size
    // The prefix stops after the status field, so the remaining fields of the rejection are left
    // open.
    ASSERT_TRUE(WaitFor("OnOrderStatusUpdate(500002, \"SIM-10001\", \"ESZ5\", 0, 0, 0, 0, 0, 8,"));
    Variant id(500001);
    // Cancelling 500001 while it rests reports status 3 with no fill. Cancelling it again raises
    // OnError 2001 instead.
    Call("CancelOrder", {&id});
    EXPECT_TRUE(WaitFor("OnOrderStatusUpdate(500001, \"SIM-10001\", \"ESZ5\", 0, 1, 1, 4000, 0, 3, 0, 0)"));
    Call("CancelOrder", {&id});
    EXPECT_TRUE(WaitFor("OnError(2001, \"Order 500001 cannot be cancelled\")"));
}

// GetAllOrders reports this session's order 500001 and also 900001 to 900003, which this test
// never submitted.
TEST_F(Simulator, AllOrdersIncludeOrdersPlacedElsewhere)
{
    Submit("ESZ5", 0, 1, 4000.0, 1);
    ASSERT_TRUE(WaitFor("OnOrderIDAssigned"));
    sink->Clear();
    Call("GetAllOrders");
    ASSERT_TRUE(WaitFor("OnOrderStatusUpdate(900003"));
    EXPECT_TRUE(sink->Has("OnOrderStatusUpdate(500001,"));
    EXPECT_TRUE(sink->Has("OnOrderStatusUpdate(900001,"));
    EXPECT_TRUE(sink->Has("OnOrderStatusUpdate(900002,"));
}

// Tables come back through reference arguments: a 1-D account list, and a 2-D info array holding
// the account at {0, 1}. LookupSymbol accepts lowercase "esz5" and fills in ES, 2025 and 12. For
// an unknown symbol it returns false and leaves the out-arguments untouched, so "keep" survives.
TEST_F(Simulator, TablesAnswerThroughReferenceArguments)
{
    Variant list;
    Call("GetAccountList", {&list});
    ASSERT_TRUE(list.IsArray());
    EXPECT_EQ(list.Array().GetFlat(0).ToString(), "SIM-10001");

    Variant info;
    Call("GetAccountInfo", {&info});
    ASSERT_TRUE(info.IsArray());
    EXPECT_EQ(info.Array().Dimensions(), 2);
    EXPECT_EQ(info.Array().Get({0, 1}).ToString(), "SIM-10001");

    Variant symbol("esz5"), root, year, month;
    EXPECT_TRUE(Call("LookupSymbol", {&symbol, &root, &year, &month}).ToBoolean());
    EXPECT_EQ(brokertest::Show(root) + " " + brokertest::Show(year) + " " + brokertest::Show(month), "\"ES\" 2025 12");
    Variant unknown("ZZZ"), root2("keep");
    EXPECT_FALSE(Call("LookupSymbol", {&unknown, &root2, &year, &month}).ToBoolean());
    EXPECT_EQ(root2.ToString(), "keep");
}

// Each scripted mode is checked in turn. "throw" raises an OleError carrying the simulator's
// message, and "zero" returns 0. "text" returns a non-integer that ToInteger rejects, and "off"
// restores real ids. An unknown method name always throws.
TEST_F(Simulator, ScriptedFailuresOfAnyMethod)
{
    brokertest::SimControl("fail SubmitOrder throw");
    try {
        Submit("ESZ5", 0, 0, 0, 1);
        ADD_FAILURE() << "no failure";
    } catch (const platform::OleError& e) {
        EXPECT_EQ(std::string(e.what()), "Simulated failure of SubmitOrder");
    }
    brokertest::SimControl("fail SubmitOrder zero");
    EXPECT_EQ(Submit("ESZ5", 0, 0, 0, 1), 0);
    brokertest::SimControl("fail SubmitOrder text");
    EXPECT_THROW(Submit("ESZ5", 0, 0, 0, 1), platform::OleError); // the result is no integer
    brokertest::SimControl("fail SubmitOrder off");
    EXPECT_GT(Submit("ESZ5", 0, 0, 0, 1), 0);
    EXPECT_THROW(Call("NoSuchMethod"), platform::OleError);
}

// With chaos limited to SubmitOrder, each of the 40 submissions lands in exactly one outcome:
// thrown, zero id, never answered, or answered late. The test expects every outcome at least once
// with these settings. It also expects the counts to equal the simulator's own chaos_stats.
TEST_F(Simulator, ChaosFailsCallsAtRandomInEveryKind)
{
    ASSERT_EQ(brokertest::SimControl("chaos 1 7 SubmitOrder"), "ok");
    int thrown = 0, zero = 0, silent = 0, late = 0;
    for (int k = 0; k < 40; ++k) {
        sink->Clear();
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t id = 0;
        try {
            id = Submit("ESZ5", 0, 0, 0, 1);
        } catch (const platform::OleError&) {
            ++thrown;
            continue;
        }
        if (id == 0) {
            ++zero;
            continue;
        }
        // Taken without a word, or answered late and then handled as usual.
        const bool answered = PumpUntil([&] { return sink->Has("OnOrderIDAssigned(" + std::to_string(id)); },
                                        std::chrono::milliseconds(500));
        (answered ? late : silent) += 1;
        // An answered call must have taken at least 20 ms from just before the submission.
        if (answered)
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    }
    EXPECT_GT(thrown, 0);
    EXPECT_GT(zero, 0);
    EXPECT_GT(silent, 0);
    EXPECT_GT(late, 0);
    EXPECT_EQ(brokertest::SimControl("chaos_stats"), "calls 40 error " + std::to_string(zero) + " exception " +
                                                          std::to_string(thrown) + " silence " + std::to_string(silent) +
                                                          " late " + std::to_string(late));

    // Methods that are not named are spared; without names only the login calls are.
    Variant account("");
    // GetAccountInfo is not named in the chaos command, so it must not fail.
    EXPECT_NO_THROW(Call("GetAccountInfo", {&account}));
    brokertest::SimControl("chaos 1 7");
    Variant user("trader"), password("x"), server("s"), port(1);
    EXPECT_NO_THROW(Call("Init"));
    EXPECT_NO_THROW(Call("connectserver", {&user, &password, &server, &port}));
    // Once chaos is off, a submission must get a real id again.
    brokertest::SimControl("chaos off");
    EXPECT_GT(Submit("ESZ5", 0, 0, 0, 1), 0);

    // Each malformed chaos command must be answered with text beginning "error:", rather than
    // being accepted.
    for (const char* bad : {"chaos", "chaos 2 1", "chaos -0.5 1", "chaos 0.5", "chaos x 1"})
        EXPECT_EQ(brokertest::SimControl(bad).rfind("error:", 0), 0u) << bad;
}

TEST_F(Simulator, TheCallLogKeepsTheLatestCallsOnly)
{
    // A long run makes millions of calls; the log stays bounded and keeps the newest.
    Variant symbol("NOSUCH"), root, year, month;
    // The 25000 lookups and one submission exceed the upper bound of 20000, so older entries must
    // have been dropped. The newest entry, the SubmitOrder call, must still be last.
    for (int k = 0; k < 25000; ++k)
        Call("LookupSymbol", {&symbol, &root, &year, &month});
    Submit("ESZ5", 0, 0, 0, 1);
    const auto calls = brokertest::SimCalls();
    EXPECT_LE(calls.size(), 20000u);
    EXPECT_GE(calls.size(), 10000u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().rfind("SubmitOrder(", 0), 0u);
}

// With events_before_id on, the status update for 500001 is recorded before OnOrderIDAssigned, the
// reverse of the usual order. The fresh sink from SetUp makes these the first two events.
TEST_F(Simulator, EventsBeforeTheIdAssignment)
{
    brokertest::SimControl("events_before_id on");
    Submit("ESZ5", 0, 1, 4000.0, 1);
    ASSERT_TRUE(WaitFor("OnOrderIDAssigned"));
    const auto events = sink->Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("OnOrderStatusUpdate(500001", 0), 0u);
    EXPECT_EQ(events[1].rfind("OnOrderIDAssigned", 0), 0u);
}

} // namespace
