// Memory freed on another thread than the one that took it stays in the taking thread's heap;
// TrimHeap must hand its free pages back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeapTrim.h"

namespace {

long RssKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

TEST(HeapTrim, FreePagesInsideAThreadsHeapGoBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory itself";
#endif
    // 64 MB in 1 KB blocks, taken on a thread of its own (its own heap) and touched; every 64th
    // block stays, so the heap's top cannot shrink and only the pages inside can go back.
    constexpr int kBlocks = 64 * 1024;
    std::vector<char*> blocks(kBlocks);
    std::thread taker([&] {
        for (char*& b : blocks) {
            b = new char[1000];
            for (int i = 0; i < 1000; i += 64)
                b[i] = 1;
        }
    });
    taker.join();
    for (int i = 0; i < kBlocks; ++i)
        if (i % 64 != 0) {
            delete[] blocks[std::size_t(i)];
            blocks[std::size_t(i)] = nullptr;
        }
    const long beforeKb = RssKb();
    platform::TrimHeap();
    const long afterKb = RssKb();
    EXPECT_LT(afterKb, beforeKb - 40 * 1024) << "RSS " << beforeKb << " kB before the trim, " << afterKb << " after";
    for (char* b : blocks)
        delete[] b;
}
