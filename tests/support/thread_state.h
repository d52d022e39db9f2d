// What the threads of this process are doing, read from /proc/self/task: lets a test wait until
// another thread sleeps inside a blocking call (a reader inside its wait, a receive thread back in
// its poll) before it acts, instead of guessing with a sleep. Nothing of it is in the library.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace torvi_test {

// The kernel's id of the calling thread.
int current_tid();
// The ids of the threads of this process.
std::set<int> task_ids();
// Runs `start` (a channel open) and returns the id of the one thread it started, or -1 when it
// started none or several.
int thread_started_by(const std::function<void()> &start);
// Where the thread sleeps in the kernel ("__futex_wait", "do_sys_poll"), "" while it runs, and
// "?" where the kernel does not name it.
std::string kernel_wait(int tid);
// What the thread's read calls have returned so far, in bytes ("rchar"); -1 when unknown.
long long bytes_read(int tid);
// How often the thread has blocked so far (its voluntary context switches); -1 when unknown.
long long times_blocked(int tid);
// Waits (bounded) until the thread sleeps in a kernel wait whose name holds `wait` ("futex" for a
// lock or condition, "poll" for a descriptor wait); where the kernel does not name its waits, until
// the thread sleeps at all. False when the limit passed first.
bool wait_until_asleep(int tid, const std::string &wait,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits (bounded) until the thread, which had blocked `before` times, has woken since and sleeps in
// `wait` again: it handled what woke it and settled, instead of spinning on it.
bool wait_until_asleep_again(int tid, const std::string &wait, long long before,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends the thread SIGUSR1, whose handler does nothing and is installed without restart, so that a
// blocking call the thread sleeps in returns early: a write cut short returns what it wrote so far.
// False when the signal could not be sent.
bool interrupt(int tid);

}  // namespace torvi_test
