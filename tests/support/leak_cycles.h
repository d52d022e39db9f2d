// The leak check of every family's plug/use/unplug cycles: after a first cycle has created whatever
// the process keeps for good, further cycles leave no thread, descriptor or heap behind.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "sim/io.h"

namespace torvi_test {

// Runs `cycle` (true when it worked) once, which must leave no thread behind either, then `cycles`
// more times, and checks that afterwards the process holds the threads and descriptors it held after
// the first one. Outside the sanitizer
// builds, whose allocators keep freed memory, the heap may not have grown by more than 64 KiB: a
// handle, channel or descriptor copy lost per cycle would be far more by then.
template <typename Cycle>
void ExpectNothingLeftAfterCycles(int cycles, Cycle &&cycle,
                                  std::chrono::milliseconds settle = std::chrono::seconds(3)) {
    // A first thread of the test's own: the thread sanitizer's runtime starts a helper of its own then.
    std::thread([] {}).join();
    const int before = sim::SettledThreadCount();
    ASSERT_TRUE(cycle()) << "first cycle";
    ASSERT_TRUE(sim::WaitForThreadCount(before, settle))
        << sim::CountThreads() << " threads after the first cycle, were " << before;
    const int threads = sim::CountThreads();
    const int fds = sim::CountOpenFds();
    const std::size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_TRUE(cycle()) << "cycle " << i;
    }
    EXPECT_TRUE(sim::WaitForThreadCount(threads, settle))
        << sim::CountThreads() << " threads, were " << threads;
    EXPECT_EQ(sim::CountOpenFds(), fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
#else
    (void)heap;
#endif
}

}  // namespace torvi_test
