#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "sim/io.h"
#include "tests/support/thread_state.h"

namespace torvi_test {

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal name");
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        throw std::runtime_error("cannot open the pseudo-terminal slave");
    }
}

PtyPair::~PtyPair() {
    if (slave_ >= 0) {
        ::close(slave_);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

termios PtyPair::attributes() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) {
        throw std::runtime_error("tcgetattr");
    }
    return t;
}

void PtyPair::set_attributes(const termios &t) const {
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) {
        throw std::runtime_error("tcsetattr");
    }
}

void PtyPair::send(const std::vector<std::uint8_t> &bytes) const {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("write to the master");
    }
}

std::vector<std::uint8_t> PtyPair::receive(std::size_t count, int timeout_ms) const {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            break;
        }
        pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool PtyPair::send_chunk(int receiver, const std::vector<std::uint8_t> &bytes) const {
    const long long before = bytes_read(receiver);
    send(bytes);
    const long long expected = before + static_cast<long long>(bytes.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (long long got = before; got != expected; got = bytes_read(receiver)) {
        // More than was sent: the block was read together with other bytes.
        if (before < 0 || got > expected || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The thread reads, queues, then polls again: once it sleeps in its poll the chunk is queued.
    return wait_until_asleep(receiver, "poll", std::chrono::seconds(5));
}

void PtyPair::hang_up() {
    ::close(master_);
    master_ = -1;
}

int open_descriptor_count() {
    return sim::CountOpenFds();
}

int thread_count() {
    return sim::SettledThreadCount();
}

}  // namespace torvi_test
