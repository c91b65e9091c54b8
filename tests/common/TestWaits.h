#pragma once
// How long a test waits for something it expects. An instrumented build (ThreadSanitizer) runs
// several times slower, so the suite that runs it sets TEST_WAIT_SCALE (a whole factor, 1 when
// unset) and every wait for an expected event stretches by it. What a test checks stays the same:
// a wait only decides when to give up on an event that should come.
#include <chrono>

int TestWaitScale();
inline int ScaledMs(int ms) { return ms * TestWaitScale(); }
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return limit * TestWaitScale(); }
