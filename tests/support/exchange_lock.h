// Whether an exchange left a handle's exchange lock held, seen from another thread. The lock is
// recursive, so the thread that ran the exchange could take it again and would never notice; every
// other thread, and every family sharing the handle, would wait for it for ever. Each family checks
// this after its failing exchanges (no reply, a bad frame, a failed write).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "TorviPeripheral.h"

namespace torvi_test {

// Takes and releases the handle's exchange lock on a second thread. A lock left held keeps that
// thread waiting: the test fails and the program ends at once, since the waiting thread can be
// neither joined nor left behind while the handle is released.
inline void ExpectExchangeLockFree(io_device *handle, const char *after) {
    std::promise<void> taken;
    std::future<void> done = taken.get_future();
    std::thread other([handle, &taken] {
        io_lock(handle);
        io_unlock(handle);
        taken.set_value();
    });
    // A free lock is taken at once; the limit only ends the wait for a lock that stays held.
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange lock is still held after " << after;
        std::fflush(stdout);
        std::_Exit(1);
    }
    other.join();
}

}  // namespace torvi_test
