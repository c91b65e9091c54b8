// The controller's clock with and without the internet reference time.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include "common/ControllerTestSupport.h"
#include "common/SntpResponderTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "support/InternetConnectionSupportUnit.h"
#include "support/NTPFormUnit.h"

using controller_test::PumpUntil;

namespace {

// One second as a fraction of a day, the unit of dt times; it expresses the 30 s offset and the 50
// ms tolerance.
constexpr double kSecond = 1.0 / dt::SecsPerDay;

// A controller and the hidden time form, as the program block makes them, with the time
// server list pointing at a loopback responder whose clock runs 30 s ahead.
class ControllerReferenceTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { controller_test::StartSupportUnits(); }
    static void TearDownTestSuite()
    {
        FinalizeSupportUnits();
        // Forms are freed only here, after the support threads have stopped; TearDown only hides
        // them and keeps them in retired_.
        for (auto* form : retired_)
            delete form;
        retired_.clear();
    }

    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(responder_.ok());
        // The time server list names only the loopback address, and with SetPort set to the
        // responder's port, every query goes to the responder.
        QFile f(tmp_.path() + "/NIST.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("127.0.0.1\n");
        f.close();
        CreateNTPForm();
        NTPForm->SetFolder(tmp_.path().toStdString());
        NTPForm->SetPort(responder_.port());
        // The internet check always reports a connection, so whether a query is made depends on
        // the form's setting.
        SetInternetConnectedCheck([] { return true; });
        // NTP log lines go into the controller's log, which the first test searches for "Internet
        // reference time".
        SetNTPLogHook([](const std::string& line) { AddLogLine(line); });
    }
    void TearDown() override
    {
        SetNTPLogHook(nullptr);
        SetInternetConnectedCheck(nullptr);
        FreeNTPForm();
        // The form is detached from messages and hidden, then kept in retired_ until the suite
        // ends.
        if (CVOrderServerForm) {
            CVOrderServerForm->DestroyHandle();
            CVOrderServerForm->hide();
            retired_.push_back(CVOrderServerForm);
            CVOrderServerForm = nullptr;
        }
    }

    TCVOrderServerForm* Create(bool internetTime)
    {
        CVOrderServerForm = new TCVOrderServerForm([internetTime](TCVOrderServerForm& f) {
            f.Settings.AutoConnect = false;
            f.Settings.UseInternetReferenceTime = internetTime;
        });
        return CVOrderServerForm;
    }

    static inline std::vector<TCVOrderServerForm*> retired_;
    QTemporaryDir tmp_;
    // Port 0 lets the responder take a free port, which port() reports to SetUp.
    sntp_test::Responder responder_{"127.0.0.1", 0, sntp_test::Behaviour::Answer, 30.0};
};

} // namespace

TEST_F(ControllerReferenceTime, FollowsTheMeasuredOffsetWhenTheOptionIsOn)
{
    TCVOrderServerForm* form = Create(true);
    ASSERT_TRUE(PumpUntil([&] { return form->Ready.load(); }));
    ASSERT_TRUE(PumpUntil([&] { return NTPForm->OffsetValid(); }));
    // With the option on, reference time is now plus 30 s, within 50 ms, after a single request to
    // the responder.
    EXPECT_NEAR(form->ReferenceTime(), dt::Now() + 30 * kSecond, 0.050 * kSecond);
    EXPECT_EQ(responder_.requests(), 1);
    ASSERT_TRUE(PumpUntil([&] {
        auto lines = form->LogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("Internet reference time") != std::string::npos; });
    }));
}

TEST_F(ControllerReferenceTime, StaysLocalTimeWhenTheOptionIsOff)
{
    TCVOrderServerForm* form = Create(false);
    ASSERT_TRUE(PumpUntil([&] { return form->Ready.load(); }));
    // The message loop is pumped for a fixed time so that any request the controller made would
    // reach the responder before the count is checked.
    controller_test::PumpFor(300);
    EXPECT_EQ(responder_.requests(), 0);
    EXPECT_FALSE(NTPForm->OffsetValid());
    EXPECT_NEAR(form->ReferenceTime(), dt::Now(), 0.050 * kSecond);
}
