// Lock and wait helpers shared by the device core. Every lock of the library is a recursive mutex;
// timed waits run against the monotonic clock, so a change of the time of day never stretches or
// cuts them. They sit on POSIX threads directly, as the channels' records hold them by value.
#pragma once

#include <pthread.h>
#include <time.h>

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

}  // namespace torvi
