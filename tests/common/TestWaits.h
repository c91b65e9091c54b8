#pragma once
// How long a test waits for something it expects. An instrumented build (ThreadSanitizer) runs
// several times slower, so the suite that runs it sets TEST_WAIT_SCALE (a whole factor, 1 when
// unset) and every wait for an expected event stretches by it. What a test checks stays the same:
// a wait only decides when to give up on an event that should come.
// Header only: benchmarks compile the shared test helpers without the test library.
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

inline int TestWaitScale()
{
    static const int scale = [] {
        const char* text = std::getenv("TEST_WAIT_SCALE");
        if (text == nullptr)
            return 1;
        try {
            const int value = std::stoi(text);
            return value >= 1 && value <= 100 ? value : 1;
        } catch (...) {
            return 1;
        }
    }();
    return scale;
}
inline int ScaledMs(int ms) { return ms * TestWaitScale(); }
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return limit * TestWaitScale(); }

// A wait for work that shows how far it has got (rows taken, records delivered, a queue's depth).
// A busy machine may take any time over such work, so the wait never gives up after a fixed total:
// it ends when done() holds, and gives up only once progress() has kept one value for `still`
// (stretched as above). step() runs between looks: it pumps the caller's messages, or sleeps.
template <typename Done, typename Progress, typename Step>
bool WaitWhileMoving(Done&& done, Progress&& progress, std::chrono::milliseconds still, Step&& step)
{
    using Clock = std::chrono::steady_clock;
    auto seen = progress();
    auto movedAt = Clock::now();
    while (!done()) {
        step();
        auto now = progress();
        if (now != seen) {
            seen = std::move(now);
            movedAt = Clock::now();
        } else if (Clock::now() - movedAt > Scaled(still)) {
            return done();
        }
    }
    return true;
}

// How much work a test gives the program. The instrumented builds (AddressSanitizer,
// ThreadSanitizer) run the program, the simulated broker and the simulated host several times
// slower, while the program's own time-outs (a history request's 15 or 25 s, a host call's 5 s)
// stay real time, and the suite must pass on a small or busy machine. So a test whose point does
// not need its full workload (rows, symbols, rounds) runs the smaller one given here in those
// builds: still enough to show what it shows, never by stretching the program's time-outs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumentedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumentedBuild = true;
#else
inline constexpr bool kInstrumentedBuild = false;
#endif
#else
inline constexpr bool kInstrumentedBuild = false;
#endif
constexpr int Workload(int plain, int instrumented) { return kInstrumentedBuild ? instrumented : plain; }
