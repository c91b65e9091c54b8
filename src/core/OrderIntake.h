#pragma once
// The action queue between the host's order calls and the broker proxy.
#include <cstdint>
#include <functional>

class TCVOrderServerItem;

// One queued broker action. The order table owns the record; the action only points at it.
class TkvActionQueueItem {
public:
    static constexpr int KindCancel = 0;
    static constexpr int KindNewOrder = 1;

    // Position: the record's place in the order table (-1 when the action names no record).
    TkvActionQueueItem(int Kind, int OrderRefId, TCVOrderServerItem* Item, int Position = -1)
        : Kind(Kind), OrderRefId(OrderRefId), Item(Item), Position(Position)
    {
    }

    int Kind;
    int OrderRefId;
    // The record of a new order; for a cancel, the record it was kept for until its broker id
    // arrived, or nullptr when the cancel names the order only by host id.
    TCVOrderServerItem* Item;
    int Position;
};

// A run of the action message sends no further action once this many milliseconds have passed.
inline constexpr std::uint64_t ActionRunMs = 200;

// A run of the heartbeat message answers no further caller once this many milliseconds have
// passed, so that order news queued meanwhile is not held up by a crowd of callers.
inline constexpr std::uint64_t HeartBeatRunMs = 50;

// The millisecond tick ProcessActions and the heartbeat measure their runs with; tests put their own clock here
// (nullptr restores the system tick).
void SetActionTickSource(std::function<std::uint64_t()> ticks);
std::uint64_t ActionTicks();

// Order states after which the broker is told nothing more about the order.
bool IsFinalOrderStatus(std::int32_t status);
