#include "sim/io.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

int CountEntries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

std::vector<uint8_t> ReadFor(int fd, std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
    std::vector<uint8_t> out;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int wait = MsLeft(deadline);
        if (!out.empty()) wait = std::min<int>(wait, static_cast<int>(quiet.count()));
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!(p.revents & POLLIN)) break;
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        if (MsLeft(deadline) == 0) break;
    }
    return out;
}

std::vector<uint8_t> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & POLLIN)) break;
        uint8_t buf[4096];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = read(fd, buf, want);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool WriteAll(int fd, const std::vector<uint8_t> &bytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    }
    return true;
}

int CountOpenFds() {
    return CountEntries("/proc/self/fd") - 1;
}  // minus the directory's own

int CountThreads() {
    return CountEntries("/proc/self/task");
}

int SettledThreadCount() {
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    int count = CountThreads();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int again = CountThreads();
        if (again == count) break;
        count = again;
    }
    return count;
}

bool WaitForThreadCount(int n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (CountThreads() > n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string HexDump(const std::vector<uint8_t> &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        (void)std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace sim
