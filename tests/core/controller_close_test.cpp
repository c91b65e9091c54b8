// Closing the controller window: the question at every attempt until Yes, then the shutdown order.
// The Yes stops the process-wide scheduler and queue, so this binary has this one test.
#include <gtest/gtest.h>

#include <QCloseEvent>

#include <atomic>
#include <string>
#include <vector>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "platform/ComLifetime.h"
#include "support/EventQueueThreadUnit.h"

TEST(ControllerClose, NoKeepsRunningAndAsksAgainYesStopsTheWorkersBeforeSaving)
{
    controller_test::StartSupportUnits();
    CVOrderServerForm = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    auto* form = CVOrderServerForm;
    std::vector<std::string> steps;
    form->LifecycleTrace = [&](const char* step) { steps.emplace_back(step); };
    int questions = 0;
    bool answer = false;
    form->ConfirmClose = [&] {
        ++questions;
        return answer;
    };
    platform::ComObjectCreated();
    platform::ComObjectCreated();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        QCloseEvent no;
        QCoreApplication::sendEvent(form, &no);
        EXPECT_FALSE(no.isAccepted());
        EXPECT_EQ(questions, attempt);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Question", "Question"}));
    EXPECT_FALSE(form->Closing);
    EXPECT_EQ(platform::ComObjectCount(), 2);
    // Still running: the startup message arrives and opens the ready gate.
    ASSERT_TRUE(controller_test::PumpUntil([&] { return form->Ready.load(); }));

    steps.clear();
    answer = true;
    QCloseEvent yes;
    QCoreApplication::sendEvent(form, &yes);
    EXPECT_TRUE(yes.isAccepted());
    EXPECT_TRUE(form->Closing);
    EXPECT_EQ(questions, 3);
    EXPECT_EQ(steps, (std::vector<std::string>{"Question", "SchedulerStopped", "EventQueuePaused", "ControlsToSettings",
                                               "SaveSettings", "ComObjectsReset", "LoopEnded"}));
    EXPECT_EQ(platform::ComObjectCount(), 0);

    // Nothing queued reaches a window any more.
    std::atomic<int> delivered{0};
    platform::SetPostHook([&](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
        ++delivered;
        return true;
    });
    EventQueueThread->PostEvent(form, WM_SRV_REFRESHLOG, 0, 0, 4, 0, false);
    controller_test::PumpFor(600);
    platform::SetPostHook(nullptr);
    EXPECT_EQ(delivered.load(), 0);

    // The worker threads hold the form's address: stop them before freeing it.
    FinalizeSupportUnits();
    delete CVOrderServerForm;
    CVOrderServerForm = nullptr;
}
