/*
 * Reads TEST_WAIT_SCALE once and keeps a whole factor from 1 to 100, or 1 when it is unset or
 * cannot be parsed.
 */
#include "common/TestWaits.h"

#include <cstdlib>
#include <string>

int TestWaitScale()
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
