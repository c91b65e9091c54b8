/*
 * Checks TkvTypedBuffer, a pool that constructs as many Elements as its capacity up front. Acquire
 * hands out pooled objects from the highest free slot downward and records the slot in PoolIndex.
 * Once the pool is empty, it allocates extras marked -1, which Release deletes. Release takes the
 * caller's pointer by reference and sets it to null, ignoring objects the pool did not hand out.
 * g_alive counts the Elements alive, so each test can see exactly when objects are created and
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/AbstractBufferUnit.h"

namespace {

// Atomic because the concurrent test creates and deletes extras from several threads at once;
// SetUp resets it for each test.
std::atomic<int> g_alive{0};

struct Element : TkvAbstractBufferObject {
    Element() { ++g_alive; }
    ~Element() override { --g_alive; }
    int payload = 0;
};

using Pool = TkvTypedBuffer<Element>;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_alive = 0; }
};

} // namespace

TEST_F(PoolTest, HandsOutSlotsFromTheTopThenMakesExtras)
{
    Pool pool(3);
    EXPECT_EQ(g_alive.load(), 3);
    std::vector<Element*> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(pool.Acquire());
    // Slots are handed out from the top, 2, 1 and then 0.
    EXPECT_EQ(got[0]->PoolIndex, 2);
    EXPECT_EQ(got[1]->PoolIndex, 1);
    EXPECT_EQ(got[2]->PoolIndex, 0);
    EXPECT_EQ(pool.FreeCount(), 0);

    Element* extra = pool.Acquire();
    EXPECT_EQ(extra->PoolIndex, -1);
    EXPECT_EQ(g_alive.load(), 4);
    pool.Release(extra);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(g_alive.load(), 3) << "an extra object is freed on release";
    for (auto* e : got)
        pool.Release(e);
    EXPECT_EQ(pool.FreeCount(), 3);
}

TEST_F(PoolTest, ReturningOutOfOrderKeepsSlotsConsistent)
{
    Pool pool(4);
    Element* a = pool.Acquire(); // slot 3
    Element* b = pool.Acquire(); // slot 2
    Element* const firstA = a;
    ASSERT_EQ(a->PoolIndex, 3);
    ASSERT_EQ(b->PoolIndex, 2);

    // Free objects hold slots 0 to FreeCount - 1, and objects in use hold the rest. Returning a
    // from slot 3 swaps it with b, the lowest object in use, so b moves to slot 3 and a to slot 2,
    // the top free slot.
    pool.Release(a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b->PoolIndex, 3) << "the handed-out border object takes the returned slot";
    EXPECT_EQ(pool.FreeCount(), 3);

    Element* again = pool.Acquire();
    EXPECT_EQ(again, firstA) << "last returned, first handed out";
    EXPECT_EQ(again->PoolIndex, 2);
    pool.Release(b);
    pool.Release(again);
    EXPECT_EQ(pool.FreeCount(), 4);
}

TEST_F(PoolTest, CapacityZeroAlwaysAllocates)
{
    Pool pool(0);
    Element* e = pool.Acquire();
    EXPECT_EQ(e->PoolIndex, -1);
    EXPECT_EQ(g_alive.load(), 1);
    pool.Release(e);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(PoolTest, ReleasingAnObjectNotHandedOutChangesNothing)
{
    Pool pool(3);
    Pool other(2);
    Element* a = pool.Acquire(); // slot 2
    Element* b = pool.Acquire(); // slot 1
    // Release nulls a, so stale keeps the address for the double-release case below.
    Element* stale = a;
    pool.Release(a);
    ASSERT_EQ(pool.FreeCount(), 2);
    const int bSlot = b->PoolIndex;

    struct Case {
        const char* what;
        Element* obj;
    };
    Element* foreign = other.Acquire();
    Element stray; // made outside any pool
    // Each invalid release sets the local copy to null, but leaves the free count and b's slot
    // unchanged.
    for (Case c : {Case{"released twice", stale}, Case{"from another pool", foreign}, Case{"never pooled", &stray}}) {
        SCOPED_TRACE(c.what);
        Element* ref = c.obj;
        pool.Release(ref);
        EXPECT_EQ(ref, nullptr);
        EXPECT_EQ(pool.FreeCount(), 2);
        EXPECT_EQ(b->PoolIndex, bSlot) << "a live object must not be moved into the free zone";
    }
    // The foreign object is still handed out from other, whose free count stays at 1.
    EXPECT_EQ(other.FreeCount(), 1);

    // The pool still hands out only free objects: never b, which is in use.
    Element* x = pool.Acquire();
    Element* y = pool.Acquire();
    EXPECT_NE(x, b);
    EXPECT_NE(y, b);
    EXPECT_NE(x, y);
    for (Element* e : {x, y, b})
        pool.Release(e);
    EXPECT_EQ(pool.FreeCount(), 3);
    other.Release(foreign);
}

TEST_F(PoolTest, ExtraObjectReleasedTwiceIsFreedOnce)
{
    Pool pool(0);
    Pool other(0);
    Element* e = pool.Acquire();
    Element* copy = e;
    // Releasing the extra through the wrong pool leaves it alive; only the pool that made it
    // deletes it, once.
    other.Release(copy); // wrong pool: left alone
    EXPECT_EQ(g_alive.load(), 1);
    pool.Release(e);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(PoolTest, ConcurrentUseKeepsEveryObjectAccountedFor)
{
    // Four threads holding three objects each need 12, more than the 8 slots, so extras are made
    // and freed concurrently.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    {
        Pool pool(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&pool, t] {
                Element* held[3] = {};
                for (int i = 0; i < kRounds; ++i) {
                    for (auto*& h : held) {
                        h = pool.Acquire();
                        h->payload = t;
                    }
                    for (auto*& h : held) {
                        EXPECT_EQ(h->payload, t) << "two threads were handed the same object";
                        pool.Release(h);
                    }
                }
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(pool.FreeCount(), 8);
        // After the joins, every extra has been deleted and only the 8 pooled objects remain.
        // Destroying the pool at the end of the scope brings the count to zero.
        EXPECT_EQ(g_alive.load(), 8);
    }
    EXPECT_EQ(g_alive.load(), 0);
}
