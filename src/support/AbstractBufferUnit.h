#pragma once
// A thread-safe pool of pre-made objects with a last-in, first-out free zone. Items[0 ..
// FreeCount-1] are free, Items[FreeCount .. Capacity-1] are handed out and each knows its slot
// (PoolIndex), so taking and returning costs a short lock and a few stores. When every pooled
// object is out, Acquire makes extra objects (PoolIndex -1) that Release frees again.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

// The pool's lock: held for a handful of stores, so a short spin beats a sleeping mutex; it
// yields to the scheduler when the holder was preempted.
class TkvSpinLock {
public:
    void lock() noexcept
    {
        for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins > 64)
                    Yield();
            }
        }
    }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    static void Yield() noexcept;
    std::atomic<bool> flag_{false};
};

class TkvAbstractBufferObject {
public:
    TkvAbstractBufferObject() = default;
    virtual ~TkvAbstractBufferObject() = default;
    TkvAbstractBufferObject(const TkvAbstractBufferObject&) = delete;
    TkvAbstractBufferObject& operator=(const TkvAbstractBufferObject&) = delete;

    // The object's slot while it is handed out; -1 for an object made beyond the capacity.
    std::int32_t PoolIndex = -1;
};

class TkvAbstractBuffer {
public:
    virtual ~TkvAbstractBuffer();
    TkvAbstractBuffer(const TkvAbstractBuffer&) = delete;
    TkvAbstractBuffer& operator=(const TkvAbstractBuffer&) = delete;

    // Hands out the most recently returned free object, or a new one when none is free.
    // A failure to make an object reaches the caller.
    TkvAbstractBufferObject* Acquire();
    // As Acquire, but never makes an object: nullptr when every pooled object is out.
    TkvAbstractBufferObject* TryAcquire();
    // Takes an object back and clears the caller's reference. An object that this pool has not
    // handed out (returned twice, or belonging elsewhere) is left alone: it must never displace
    // an object that is still in use. Never throws.
    void Release(TkvAbstractBufferObject*& Obj);

    std::int32_t Capacity() const { return capacity_; }
    std::int32_t FreeCount();

protected:
    // Fill must be called by the most derived constructor, once CreateObject works.
    explicit TkvAbstractBuffer(std::int32_t Capacity);
    void Fill();
    virtual TkvAbstractBufferObject* CreateObject() = 0;

private:
    bool HandedOut(TkvAbstractBufferObject* obj) const;

    TkvSpinLock lock_;
    const std::int32_t capacity_;
    std::int32_t freeCount_ = 0;
    std::vector<TkvAbstractBufferObject*> items_;
    // Objects made beyond the capacity and not yet returned.
    std::unordered_set<TkvAbstractBufferObject*> extras_;
};

// A pool of one element class: CreateObject makes a T, Acquire and Release speak T.
template <class T>
class TkvTypedBuffer : public TkvAbstractBuffer {
public:
    explicit TkvTypedBuffer(std::int32_t Capacity) : TkvAbstractBuffer(Capacity) { Fill(); }

    T* Acquire() { return static_cast<T*>(TkvAbstractBuffer::Acquire()); }
    T* TryAcquire() { return static_cast<T*>(TkvAbstractBuffer::TryAcquire()); }
    void Release(T*& Obj)
    {
        TkvAbstractBufferObject* base = Obj;
        TkvAbstractBuffer::Release(base);
        if (!base)
            Obj = nullptr;
    }

protected:
    TkvAbstractBufferObject* CreateObject() override { return new T(); }
};
