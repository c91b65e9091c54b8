// A copy started by the bus ends its message loop at the last release, without the close question
// and without saving; a copy started by hand keeps running.
#include <gtest/gtest.h>

#include <QTimer>

#include <string>
#include <vector>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "platform/ComLifetime.h"

TEST(ControllerComLifetime, LastReleaseEndsABusStartedCopyWithoutClosing)
{
    controller_test::StartSupportUnits();
    CVOrderServerForm = new TCVOrderServerForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    std::vector<std::string> steps;
    CVOrderServerForm->LifecycleTrace = [&](const char* step) { steps.emplace_back(step); };
    int questions = 0;
    CVOrderServerForm->ConfirmClose = [&] {
        ++questions;
        return true;
    };

    // By hand: the last release, made inside the running loop, does not end it.
    platform::SetStartedByCom(false);
    platform::ComObjectCreated();
    QTimer::singleShot(20, [] { platform::ComObjectReleased(); });
    QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7) << "the last release ended a copy started by hand";
    EXPECT_EQ(platform::ComObjectCount(), 0);

    platform::SetStartedByCom(true);
    platform::ComObjectCreated();
    platform::ComObjectCreated();
    QTimer::singleShot(50, [] { platform::ComObjectReleased(); });
    QTimer::singleShot(150, [] { platform::ComObjectReleased(); });
    // A safety net in case the loop never ends.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(2); });
    int result = QCoreApplication::exec();
    platform::SetTerminating(false);
    platform::SetStartedByCom(false);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(steps.empty()) << steps.front();
    EXPECT_FALSE(CVOrderServerForm->Closing);
    // The worker threads hold the form's address: stop them before freeing it.
    FinalizeSupportUnits();
    delete CVOrderServerForm;
    CVOrderServerForm = nullptr;
}
