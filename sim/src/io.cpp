#include "sim/io.h"

#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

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

bool Stopped(const std::atomic<bool> *stop) {
    return stop != nullptr && stop->load();
}

// Sleeps until `until` in short steps so that a stop request ends it soon; false when stopped.
bool SleepUntil(Clock::time_point until, const std::atomic<bool> *stop) {
    while (Clock::now() < until) {
        if (Stopped(stop)) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(1)));
    }
    return !Stopped(stop);
}

// Writes one piece whole (pieces are small: a pseudo-terminal takes them in one write).
bool WritePiece(int fd, const uint8_t *data, size_t size, const std::atomic<bool> *stop) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    size_t done = 0;
    while (done < size) {
        if (Stopped(stop)) return false;
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (MsLeft(deadline) == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, std::min(MsLeft(deadline), 10));
    }
    return true;
}

}  // namespace

bool InputDrained(int slave) {
    pollfd p{slave, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return true;
    if ((p.revents & POLLIN) == 0) return true;
    int waiting = 0;
    return ioctl(slave, FIONREAD, &waiting) == 0 && waiting == 0;
}

bool WaitInputDrained(int slave, std::chrono::milliseconds timeout, const std::atomic<bool> *stop) {
    auto deadline = Clock::now() + timeout;
    // Nothing signals that a reader took the bytes: look again every fraction of a millisecond.
    while (!InputDrained(slave)) {
        if (Stopped(stop) || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return !Stopped(stop);
}

long LineSpeed(const termios &settings) {
    static const std::pair<speed_t, long> kSpeeds[] = {
        {B50, 50},         {B75, 75},         {B110, 110},        {B134, 134},       {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},        {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},      {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},  {B460800, 460800}, {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}};
    speed_t code = cfgetospeed(&settings);
    for (auto [c, bps] : kSpeeds)
        if (c == code) return bps;
    return 0;
}

size_t PieceSize(long speed, const Pacing &pacing) {
    if (pacing.piece > 0) return pacing.piece;
    if (speed <= 0) return 2;
    return std::max<size_t>(1, static_cast<size_t>(speed / 4800));
}

bool WritePaced(int master, int slave, const uint8_t *data, size_t size, const Pacing &pacing,
                const std::atomic<bool> *stop) {
    termios settings{};
    long speed = tcgetattr(master, &settings) == 0 ? LineSpeed(settings) : 0;
    const size_t piece = PieceSize(speed, pacing);
    // One piece takes piece * 10 bits on the line.
    const auto piece_time = speed > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(
                                            static_cast<long long>(piece) * 10 * 1000000 / speed))
                                      : Clock::duration::zero();
    bool reader = slave >= 0;
    auto slot = Clock::now();
    for (size_t done = 0; done < size;) {
        if (done > 0) {
            if (!SleepUntil(slot, stop)) return false;
            if (reader && !WaitInputDrained(slave, pacing.reader_wait, stop)) {
                if (Stopped(stop)) return false;
                reader = false;
            }
        }
        size_t n = std::min(piece, size - done);
        if (!WritePiece(master, data + done, n, stop)) return false;
        done += n;
        slot = std::max(slot + piece_time, Clock::now());
    }
    return true;
}

bool WriteReport(int master, int slave, const uint8_t *data, size_t size,
                 std::chrono::milliseconds reader_wait, const std::atomic<bool> *stop) {
    if (slave >= 0 && !WaitInputDrained(slave, reader_wait, stop) && Stopped(stop)) return false;
    return WritePiece(master, data, size, stop);
}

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

bool RunProgram(std::vector<std::string> args) {
    if (args.empty()) return false;
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sim
