/*
 * Checks the posted-message queue: a post to a handle no target owns fails with
 * ERROR_INVALID_WINDOW_HANDLE, and posts to a live target wait until PumpAll delivers them in
 * posting order.
 */
#include <gtest/gtest.h>

#include "platform/Messages.h"

using namespace platform;

namespace {
struct Recorder : WindowTarget {
    std::vector<UINT> got;
    void WndProc(Message& m) override { got.push_back(m.Msg); }
};
}

TEST(Messages, PostToUnknownHandleFailsWith1400)
{
    EXPECT_FALSE(PostMessage(0xdead, 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Messages, DeliversInOrderOnPump)
{
    Recorder r;
    ASSERT_TRUE(PostMessage(r.Handle(), 1, 0, 0));
    ASSERT_TRUE(PostMessage(r.Handle(), 2, 0, 0));
    EXPECT_TRUE(MessagesWaiting());
    PumpAll();
    EXPECT_EQ(r.got, (std::vector<UINT>{1, 2}));
    EXPECT_FALSE(MessagesWaiting());
}
