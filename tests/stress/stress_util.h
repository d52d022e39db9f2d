// Helpers of the stress tests: loop counts scaled for slow builds, bounded runs, process counters.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "sim/io.h"

namespace stress {

// Builds under ThreadSanitizer and under qemu run the loops this many times fewer (set by CMake).
#ifndef TORVI_STRESS_DIVISOR
#define TORVI_STRESS_DIVISOR 1
#endif

constexpr int Scaled(int count) {
    return count / TORVI_STRESS_DIVISOR > 0 ? count / TORVI_STRESS_DIVISOR : 1;
}

// Runs body on a thread of its own and waits at most `limit` for it. A body that does not finish in
// time is a deadlock: the process is ended with a message instead of hanging the test run.
inline void RunBounded(const char *what, std::chrono::seconds limit, const std::function<void()> &body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld s: deadlock\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    worker.join();
    done.get();  // rethrows what the body threw
}

// Descriptor and thread counts of the process, for the "back to where it started" checks.
struct ProcessCounts {
    int fds = 0;
    int threads = 0;
    ProcessCounts() {
        // A sanitizer runtime starts a helper thread of its own with the process's first thread.
        std::thread([] {}).join();
        fds = sim::CountOpenFds();
        threads = sim::CountThreads();
    }
};

}  // namespace stress
