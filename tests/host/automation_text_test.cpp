// Texts from the host are bounded where they enter the automation object: a String argument longer
// than any real symbol or account is refused with E_INVALIDARG naming the argument, before the
// controller stores, queues, subscribes or asks the broker anything. Every String argument of
// every member is tried, as the type library lists them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/TypeLibrary.h"
#include "common/ControllerFakes.h"
#include "host/ExtOrderServerUnit.h"

using controller_fakes::ControllerFixture;
using platform::Variant;

namespace {

class AutomationTextTest : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        CVOrderServerForm = form.get();
        form->Streaming = true;
        proxy.On("LookupSymbol", [](platform::DispArgs&) { return Variant(); });
        for (const char* m : {"SubscribeContract", "Subscribe", "SubscribeDepth", "UnsubscribeContract",
                              "UnsubscribeDepth", "SubmitOrder", "RequestData"})
            proxy.On(m, [](platform::DispArgs&) { return Variant(1); });
    }
    void TearDown() override
    {
        CVOrderServerForm = nullptr;
        ControllerFixture::TearDown();
    }
    // The member's arguments: plain values, with `text` in the String argument at `slot`.
    static std::vector<Variant> Args(const platform::ComMethod& m, std::size_t slot, const std::string& text)
    {
        std::vector<Variant> args;
        for (std::size_t i = 0; i < m.params.size(); ++i) {
            const std::string type = m.params[i].type;
            if (i == slot)
                args.emplace_back(text);
            else if (m.params[i].out)
                args.push_back(type == "i" ? Variant(0) : type == "d" ? Variant(0.0) : type == "b" ? Variant(false) : Variant());
            else
                args.push_back(type == "i" ? Variant(1) : type == "d" ? Variant(46000.0) : Variant("ESZ5"));
        }
        return args;
    }
    bool NothingHappened()
    {
        std::lock_guard lock(form->HistoryQueueLock);
        return proxy.calls.empty() && Taken().empty() && form->Orders->Count() == 0 && form->HistoryQueue.empty();
    }
    TOrderServer server;
};

TEST_F(AutomationTextTest, AStringLongerThanTheBoundIsRefusedBeforeTheControllerSeesIt)
{
    const std::string atBound(kHostTextBytes, 'A');
    // The bound counts bytes: two-byte characters up to one byte past it.
    std::string wide;
    while (wide.size() < kHostTextBytes)
        wide += "\xc3\xa9";
    for (const std::string& tooLong : {atBound + "A", wide + "A", std::string(10 << 20, 'A')}) {
        for (const platform::ComMethod& m : typelib::IOrderServer().methods) {
            for (std::size_t slot = 0; slot < m.params.size(); ++slot) {
                if (m.params[slot].out || std::string(m.params[slot].type) != "(qv)")
                    continue;
                SCOPED_TRACE(std::string(m.name) + " " + m.params[slot].name + " of " + std::to_string(tooLong.size()));
                std::vector<Variant> args = Args(m, slot, tooLong);
                try {
                    server.Call(m, args);
                    ADD_FAILURE() << "taken";
                } catch (const platform::OleError& e) {
                    EXPECT_EQ(e.Code(), platform::E_INVALIDARG);
                    EXPECT_NE(std::string(e.what()).find(std::string("Argument ") + m.params[slot].name + " "),
                              std::string::npos)
                        << e.what();
                }
                EXPECT_TRUE(NothingHappened()) << "proxy calls: " << proxy.calls.size();
            }
        }
    }
    // At the bound every text is taken: the order is stored with its symbol and account whole.
    const platform::ComMethod& newOrder = *typelib::IOrderServer().Find("NewOrder");
    std::vector<Variant> args = Args(newOrder, 0, atBound);
    args[10] = Variant(wide);
    server.Call(newOrder, args);
    ASSERT_EQ(form->Orders->Count(), 1);
    EXPECT_EQ(form->Orders->ItemAt(0)->Symbol, atBound);
    EXPECT_EQ(form->Orders->ItemAt(0)->Account, wide);
    const platform::ComMethod& addSymbol = *typelib::IOrderServer().Find("AddSymbol");
    args = Args(addSymbol, 0, atBound);
    server.Call(addSymbol, args);
    EXPECT_EQ(proxy.Count("SubscribeContract"), 1);
}

} // namespace
