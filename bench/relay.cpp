// The bench's own receive thread (the relay floor of every family's exchange) and the exchange line.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench/bench_common.h"

namespace bench {

// Runs a reference exchange over a file descriptor: a background thread polls and reads it, and a
// caller writes a request and sleeps until that thread has handed over a reply. The two share one
// waiting chunk and its length under a mutex, where length zero means the slot is free. The thread
// starts only when the descriptor is valid and the stop pipe exists, and a byte in that pipe ends
// its endless poll at destruction. A printing helper sets the medians of such exchanges side by
// side.
Relay::Relay(int fd) : fd_(fd) {
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        return;
    }
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    if (thread_.joinable()) {
        const char byte = 1;
        if (write(stop_[1], &byte, 1) == 1) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    for (int end : stop_) {
        if (end >= 0) {
            close(end);
        }
    }
}

// Reads into its own buffer and, when the caller has nothing waiting, swaps it with the waiting one:
// no allocation and no copy on the way, as a receive thread that recycles its chunks.
void Relay::run() {
    std::vector<std::uint8_t> staging(kChunk);
    for (;;) {
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0 || (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = read(fd_, staging.data(), staging.size());
        if (got <= 0) {
            continue;
        }
        bool queued = false;
        {
            std::lock_guard hold(lock_);
            // A chunk that arrives while the slot is taken stays in staging, and the next read
            // overwrites it. After a swap the old pending_ is the next read's target, so it needs
            // room for a full chunk.
            if (waiting_ == 0) {
                std::swap(staging, pending_);
                waiting_ = static_cast<std::size_t>(got);
                queued = true;
            }
        }
        if (queued) {
            arrived_.notify_one();
        }
    }
}

int Relay::round_trip(const std::uint8_t *request, std::size_t length, std::uint8_t *reply,
                      std::size_t capacity, int timeout_ms) {
    {
        std::lock_guard hold(lock_);
        // Frees the slot before the write; bytes left over from an earlier exchange would
        // otherwise satisfy the wait below at once.
        waiting_ = 0;
    }
    if (write(fd_, request, length) != static_cast<ssize_t>(length)) {
        return -1;
    }
    std::unique_lock hold(lock_);
    // The predicate is tested before sleeping, so a reply that came in between the write and this
    // lock is not missed.
    if (!arrived_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return waiting_ != 0; })) {
        return -1;
    }
    const std::size_t got = waiting_;
    std::memcpy(reply, pending_.data(), std::min(got, capacity));
    waiting_ = 0;
    // The length received, not the length copied: 300 bytes into a capacity of 262 copies 262 and
    // returns 300.
    return static_cast<int>(got);
}

void print_exchange(const std::string &name, const std::string &library, const std::string &relay,
                    const std::string &bare) {
    const double l = median(samples(library));
    const double r = median(samples(relay));
    const double b = median(samples(bare));
    if (l <= 0 || r <= 0 || b <= 0) {
        return;
    }
    std::printf("  exchange %s: library %.2f us, relay floor %.2f us, bare round trip %.2f us\n",
                name.c_str(), l * 1e6, r * 1e6, b * 1e6);
}

}  // namespace bench
