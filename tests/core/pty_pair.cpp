#include "pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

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

void PtyPair::hang_up() {
    ::close(master_);
    master_ = -1;
}

namespace {
int count_entries(const char *dir) {
    DIR *d = ::opendir(dir);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    ::closedir(d);
    return n;
}
}  // namespace

int open_descriptor_count() {
    return count_entries("/proc/self/fd") - 1;
}  // minus opendir's own
int thread_count() {
    // ThreadSanitizer starts a background thread of its own at the first thread creation; start and
    // join one thread first so that the runtime's threads are there before any count is taken.
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    // A thread that was just joined can still be listed for a moment: count once it settles.
    int count = count_entries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int again = count_entries("/proc/self/task");
        if (again == count) break;
        count = again;
    }
    return count;
}

}  // namespace torvi_test
