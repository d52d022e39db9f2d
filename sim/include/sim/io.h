// Small descriptor helpers for tests and models on the master side of simulated nodes.
#pragma once

#include <termios.h>

#include <atomic>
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

// Whether the opener of a pseudo-terminal has read everything written to it so far. `slave` is a
// descriptor of the slave side that the simulator holds itself: a poll on it moves bytes still in
// the kernel's flip buffer into the input queue, whose length FIONREAD then gives.
bool InputDrained(int slave);
// Waits until InputDrained(slave) or until the timeout passes (or *stop turns true); false then.
bool WaitInputDrained(int slave, std::chrono::milliseconds timeout, const std::atomic<bool> *stop = nullptr);

// Line speed in bits per second of the settings (their output speed); 0 for B0 or an unknown code.
long LineSpeed(const termios &settings);

// How a paced write delivers bytes on a serial line: `piece` bytes at a time (0: what the line
// carries in about 2 ms, 2 bytes at 9600 bits per second), one piece per line time at 10 bits per
// byte, and each piece only after the opener read the one before, so that every piece is one read
// as on a UART. A piece left unread for `reader_wait` means nobody reads: the rest goes out at the
// line speed alone.
struct Pacing {
    size_t piece = 0;
    std::chrono::milliseconds reader_wait{1000};
};
// Bytes per piece for a line speed under `pacing`.
size_t PieceSize(long speed, const Pacing &pacing);
// Writes bytes on the master side of a serial line's pseudo-terminal as the line delivers them; the
// speed is the one the line's opener set (read from the master side). False when a write fails,
// *stop turns true, or room for a piece does not come within two seconds.
bool WritePaced(int master, int slave, const uint8_t *data, size_t size, const Pacing &pacing = {},
                const std::atomic<bool> *stop = nullptr);
// Writes one report on the master side of a HID node's pseudo-terminal once the node's opener has
// read the previous one (after `reader_wait` it is written anyway, as the kernel queues reports that
// nobody reads). A raw HID node gives one report per read; a pseudo-terminal has no boundaries.
bool WriteReport(int master, int slave, const uint8_t *data, size_t size,
                 std::chrono::milliseconds reader_wait = std::chrono::milliseconds(2000),
                 const std::atomic<bool> *stop = nullptr);

// Runs a program (looked up on the PATH) with these arguments (the first is its name) and waits for
// it: true when it exited with status 0.
bool RunProgram(std::vector<std::string> args);

}  // namespace sim
