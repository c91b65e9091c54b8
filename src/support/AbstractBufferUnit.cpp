/*
 * Keeps capacity_ pre-made objects in items_, split at freeCount_ into a free zone below and a
 * handed-out zone above, plus a hash set of extra objects made while the pool was empty. Every
 * public method works under the spin lock. Acquire and TryAcquire pop the top free slot, and
 * Release moves a returned object back to the border of the free zone. A derived constructor must
 * run Fill before any of them.
 */
#include "support/AbstractBufferUnit.h"

#include <algorithm>
#include <thread>

void TkvSpinLock::Yield() noexcept
{
    std::this_thread::yield();
}

// A negative capacity is clamped to zero, which gives a pool that only ever makes extra objects.
TkvAbstractBuffer::TkvAbstractBuffer(std::int32_t Capacity) : capacity_(std::max<std::int32_t>(Capacity, 0)) {}

void TkvAbstractBuffer::Fill()
{
    std::lock_guard lock(lock_);
    items_.reserve(static_cast<std::size_t>(capacity_));
    while (static_cast<std::int32_t>(items_.size()) < capacity_)
        items_.push_back(CreateObject());
    freeCount_ = capacity_;
}

TkvAbstractBuffer::~TkvAbstractBuffer()
{
    // Pooled objects belong to the pool, free or not; extra objects still out belong to their users.
    std::lock_guard lock(lock_);
    for (auto* obj : items_)
        delete obj;
    items_.clear();
}

std::int32_t TkvAbstractBuffer::FreeCount()
{
    std::lock_guard lock(lock_);
    return freeCount_;
}

TkvAbstractBufferObject* TkvAbstractBuffer::Acquire()
{
    std::lock_guard lock(lock_);
    if (freeCount_ > 0) {
        // Pops the top of the free zone. With capacity 4 and four free, items_[3] goes out with
        // PoolIndex 3 and freeCount_ drops to 3, so slot 3 now lies in the handed-out zone.
        auto* obj = items_[static_cast<std::size_t>(freeCount_ - 1)];
        obj->PoolIndex = freeCount_ - 1;
        --freeCount_;
        return obj;
    }
    auto* obj = CreateObject();
    try {
        extras_.insert(obj);
    } catch (...) {
        delete obj;
        throw;
    }
    return obj;
}

TkvAbstractBufferObject* TkvAbstractBuffer::TryAcquire()
{
    std::lock_guard lock(lock_);
    if (freeCount_ <= 0)
        return nullptr;
    auto* obj = items_[static_cast<std::size_t>(freeCount_ - 1)];
    obj->PoolIndex = freeCount_ - 1;
    --freeCount_;
    return obj;
}

bool TkvAbstractBuffer::HandedOut(TkvAbstractBufferObject* obj) const
{
    const std::int32_t i = obj->PoolIndex;
    return i >= freeCount_ && i < static_cast<std::int32_t>(items_.size()) &&
           items_[static_cast<std::size_t>(i)] == obj;
}

void TkvAbstractBuffer::Release(TkvAbstractBufferObject*& Obj)
{
    if (!Obj)
        return;
    try {
        std::lock_guard lock(lock_);
        if (Obj->PoolIndex < 0) {
            if (extras_.erase(Obj) != 0)
                delete Obj;
        } else if (HandedOut(Obj) && freeCount_ < capacity_) {
            // The returned object becomes the last free one; the handed-out object that stood at
            // the border of the free zone takes its slot.
            const std::int32_t i = Obj->PoolIndex;
            // Example: the free count is 1, slots 1 to 3 are out, and slot 3 comes back. Slots 1
            // and 3 swap, the object moved to slot 3 learns its new index, and the free count
            // becomes 2.
            if (i != freeCount_) {
                std::swap(items_[static_cast<std::size_t>(freeCount_)], items_[static_cast<std::size_t>(i)]);
                items_[static_cast<std::size_t>(i)]->PoolIndex = i;
            }
            ++freeCount_;
        }
        Obj = nullptr;
    } catch (...) {
    }
}
