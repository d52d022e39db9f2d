// Small descriptor helpers for tests and models on the master side of simulated nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Reads what arrives on fd until `timeout` passes with nothing new after at least one byte came
// (`quiet`), or until `timeout` expires with nothing at all. Bounded in every case.
std::vector<uint8_t> ReadFor(int fd, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds quiet = std::chrono::milliseconds(20));
// Reads exactly n bytes unless `timeout` expires first; returns what came.
std::vector<uint8_t> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout);
// Writes everything (waiting for room, at most `timeout` in total); false on failure.
bool WriteAll(int fd, const std::vector<uint8_t> &bytes,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Open descriptors and threads of this process (from /proc/self), for leak checks. Under the thread
// sanitizer the runtime adds a thread of its own once the first thread was started, so take the
// baseline after a first cycle.
int CountOpenFds();
int CountThreads();
// The process's thread count once it has stopped changing: a thread that was just joined can still
// be listed for a moment, and a sanitizer's runtime starts a thread of its own when the process
// creates its first one (a thread is started and joined once before the first count).
int SettledThreadCount();
// Waits until CountThreads() is at most n (threads end asynchronously after a join is not needed).
bool WaitForThreadCount(int n, std::chrono::milliseconds timeout);

std::string HexDump(const std::vector<uint8_t> &bytes);

}  // namespace sim
