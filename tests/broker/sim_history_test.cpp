// The simulated broker's history through the real plugin boundary: how it answers "RequestData"
// and what its script changes.
#include <gtest/gtest.h>

#include "broker/BrokerPlugin.h"
#include "common/BrokerTestSupport.h"
#include "platform/DateTime.h"

using brokertest::PumpUntil;
using brokertest::RecordingSink;
using platform::Variant;

namespace {

// The setup matches the Simulator fixture. TearDown also sends "reset", so history settings such
// as hist_end off do not outlast the test.
class SimHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        brokertest::ResetSimulator();
        sink = std::make_shared<RecordingSink>();
        proxy = broker::CreatePluginObject(brokertest::SimulatorLibrary(), CVZAD_PROXY_TYPE_NAME, sink);
    }
    void TearDown() override { brokertest::SimControl("reset"); }

    void Request(const char* symbol, std::int32_t kind)
    {
        // All three arguments go by reference and the result is ignored. The answer arrives only
        // as events recorded in sink.
        platform::DispArgs call{{Variant(symbol), true}, {Variant(kind), true}, {Variant(kDay), true}};
        proxy->Invoke("RequestData", call);
    }
    // Each event as "Name symbol NumRec", once the closing empty event (or nothing) has come.
    std::vector<std::string> Answer(bool expectEnd = true)
    {
        // The closing event is recognised by text ending in " 0)", meaning a record count of zero.
        // When no end is expected, the condition is never true and the wait simply lasts its 300
        // ms.
        if (expectEnd)
            EXPECT_TRUE(PumpUntil([&] {
                const auto e = sink->Events();
                return !e.empty() && e.back().size() > 3 && e.back().substr(e.back().size() - 3) == " 0)";
            }));
        else
            PumpUntil([] { return false; }, std::chrono::milliseconds(300));
        std::vector<std::string> out;
        for (const std::string& e : sink->Events()) {
            // An event such as OnDailyDataUpdate("esz5", …, 3) becomes "OnDailyDataUpdate esz5 3".
            // That is the name up to '(', the text between the first two quotes, and the text
            // after the last ", " without the closing ')'.
            const auto q1 = e.find('"'), q2 = e.find('"', q1 + 1), last = e.rfind(", ");
            out.push_back(e.substr(0, e.find('(')) + " " + e.substr(q1 + 1, q2 - q1 - 1) + " " +
                          e.substr(last + 2, e.size() - last - 3));
        }
        // Clearing the sink means the next Answer sees only the next request's events.
        sink->Clear();
        return out;
    }

    static constexpr double kDay = 46091.25;
    std::shared_ptr<RecordingSink> sink;
    platform::DispatchPtr proxy;
};

} // namespace

// With 7 rows in chunks of 3, the answer is 3, 3 and 1 rows, then the empty end. The symbol is
// echoed as requested, so "esz5" stays lowercase. Kinds 0, 1 and 3 name daily, minute and tick
// events, and kind 2 throws.
TEST_F(SimHistory, AnswersInSeveralEventsAndAnEmptyOne)
{
    brokertest::SimControl("hist_rows 7");
    brokertest::SimControl("hist_chunk 3");
    Request("esz5", 0);
    EXPECT_EQ(Answer(), (std::vector<std::string>{"OnDailyDataUpdate esz5 3", "OnDailyDataUpdate esz5 3",
                                                  "OnDailyDataUpdate esz5 1", "OnDailyDataUpdate esz5 0"}));
    Request("NQZ5", 1);
    // NQZ5 gets the same 3, 3, 1 split plus the end, four events in all.
    EXPECT_EQ(Answer().size(), 4u);
    Request("CLF6", 3);
    EXPECT_EQ(Answer().front(), "OnTickDataUpdate CLF6 3");
    Request("NOPE", 1);   // a symbol it does not trade: only the end
    EXPECT_EQ(Answer(), std::vector<std::string>{"OnMinuteDataUpdate NOPE 0"});
    EXPECT_THROW(Request("ESZ5", 2), platform::OleError);
}

TEST_F(SimHistory, ScriptedCaseSilenceAndEnd)
{
    // hist_case lower lowercases the echoed symbol. Setting it back to as_is and turning hist_end
    // off gives the rows without any closing event.
    brokertest::SimControl("hist_rows 2");
    brokertest::SimControl("hist_case lower");
    Request("ESZ5", 1);
    EXPECT_EQ(Answer(), (std::vector<std::string>{"OnMinuteDataUpdate esz5 2", "OnMinuteDataUpdate esz5 0"}));
    brokertest::SimControl("hist_case as_is");
    brokertest::SimControl("hist_end off");
    Request("ESZ5", 1);
    EXPECT_EQ(Answer(false), std::vector<std::string>{"OnMinuteDataUpdate ESZ5 2"});
    brokertest::SimControl("hist_end on");
    brokertest::SimControl("hist_rows 7");
    brokertest::SimControl("hist_chunk 2");
    // With 7 rows in chunks of 2 and a cut after two events, the answer is two row events of 2
    // followed by an OnError.
    brokertest::SimControl("hist_cut 2");   // two row events, then an error and no end
    Request("ESZ5", 1);
    const std::vector<std::string> cut = Answer(false);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[1], "OnMinuteDataUpdate ESZ5 2");
    EXPECT_EQ(cut[2].rfind("OnError", 0), 0u);
    brokertest::SimControl("hist_cut 0");
    // A silent failure answers nothing at all, a thrown one raises OleError, and a chunk size of 0
    // is refused with an error reply.
    brokertest::SimControl("fail RequestData silent");
    Request("ESZ5", 1);
    EXPECT_TRUE(Answer(false).empty());
    brokertest::SimControl("fail RequestData throw");
    EXPECT_THROW(Request("ESZ5", 1), platform::OleError);
    EXPECT_EQ(brokertest::SimControl("hist_chunk 0").rfind("error", 0), 0u);
}
