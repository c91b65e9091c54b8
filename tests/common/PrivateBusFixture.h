#pragma once
#include <gtest/gtest.h>

#include "common/AutomationTestBus.h"

// A test suite's own bus, as the session bus of everything in the suite: other test programs
// serve the host's name on the shared one. Fixture is the suite's base fixture.
template <class Fixture>
class WithPrivateBus : public Fixture {
public:
    static void SetUpTestSuite()
    {
        privateBus = new AutomationTestBus;
        ASSERT_TRUE(privateBus->Ok());
        qputenv("DBUS_SESSION_BUS_ADDRESS", privateBus->Address().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete privateBus;
        privateBus = nullptr;
    }

protected:
    static inline AutomationTestBus* privateBus = nullptr;
};
