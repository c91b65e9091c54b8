#pragma once
// How long a test waits for something it expects. An instrumented build (ThreadSanitizer) runs
// several times slower, so the suite that runs it sets TEST_WAIT_SCALE (a whole factor, 1 when
// unset) and every wait for an expected event stretches by it. What a test checks stays the same:
// a wait only decides when to give up on an event that should come.
// Header only: benchmarks compile the shared test helpers without the test library.
#include <chrono>
#include <cstdlib>
#include <string>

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
