// Lock and wait helpers shared by the device core. The locks callers may take again are recursive;
// timed waits run against the monotonic clock, so a change of the time of day never stretches or
// cuts them. They sit on POSIX threads directly, as the channels' records hold them by value.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace torvi {

// Initialises a recursive mutex; false when the system refuses.
inline bool init_recursive_mutex(pthread_mutex_t *mutex) noexcept {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool done = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return done;
}

// Initialises a condition variable whose timed waits use the monotonic clock.
inline bool init_monotonic_condition(pthread_cond_t *condition) noexcept {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    const bool done = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return done;
}

// The monotonic time `milliseconds` from now, for pthread_cond_timedwait on such a condition.
inline timespec deadline_after(int milliseconds) noexcept {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Whole milliseconds, rounded up, from now until the monotonic deadline; 0 once it has passed.
inline int milliseconds_until(const timespec &deadline) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                              (deadline.tv_nsec - now.tv_nsec);
    return left_ns > 0 ? static_cast<int>((left_ns + 999999LL) / 1000000LL) : 0;
}

// A wake-up word for readers that wait under a plain mutex for a receive thread's data, on the
// kernel's futex directly: a wake-up costs one system call on each side, where a condition variable
// adds its own bookkeeping and a second system call when the woken reader takes the mutex back.
// The caller's mutex guards the data and the sleeper count; only the word is read by the kernel.
class WakeWord {
  public:
    // The word to sleep on, taken under the mutex before the sleeper unlocks it; counts the sleeper in.
    std::uint32_t enter_locked() noexcept {
        ++sleepers_;
        return word_.load(std::memory_order_relaxed);
    }
    // Counts the sleeper out, under the mutex again.
    void leave_locked() noexcept { --sleepers_; }
    // Sleeps, the mutex released, while the word is still `seen`, until the monotonic deadline (null:
    // no deadline): 0 woken or changed, ETIMEDOUT expired, another code on error.
    int sleep(std::uint32_t seen, const timespec *deadline) noexcept {
        const long rc = ::syscall(kFutexCall, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr,
                                  FUTEX_BITSET_MATCH_ANY);
        if (rc == 0 || errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        return errno;
    }
    // Announces a change under the mutex; true when a sleeper waits, to be woken by wake_all once
    // the mutex is released, so that it does not wake only to wait for the mutex.
    bool announce_locked() noexcept {
        word_.store(word_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return sleepers_ > 0;
    }
    void wake_all() noexcept {
        ::syscall(kFutexCall, &word_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }

  private:
    // The call that takes this C library's timespec: 32-bit systems with a 64-bit time_t have their own.
#if defined(SYS_futex_time64)
    static constexpr long kFutexCall = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
    static constexpr long kFutexCall = SYS_futex;
#endif
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

    std::atomic<std::uint32_t> word_{0};
    int sleepers_ = 0;
};

}  // namespace torvi
