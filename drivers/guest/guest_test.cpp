// The board's kernel modules in a real kernel: runs inside the emulated test machine (see
// scripts/kernel-modules), with the modules in /modules, the display on the recording SPI
// controller, the power-fail line on a simulated line and the power switch's registers in RAM the
// kernel leaves alone. Every test also fails on any report the kernel logs while it runs.
#include <fcntl.h>
#include <glob.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// ---- files, modules and the kernel log

std::string read_file(const std::string &path) {
    // A path that cannot be opened yields an empty string, the same as an empty file. line_value
    // and thread_state rely on that to report a missing value.
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, const std::string &text) {
    // Without O_CREAT a misspelt or missing attribute makes the open fail instead of leaving a new
    // plain file behind.
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    // The text goes out in a single write, because a sysfs attribute handles each write as one
    // complete value. An error from the kernel side or a short write both come back as false.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The one path a pattern names (the simulated chip's number is the kernel's choice).
std::string one_path(const std::string &pattern) {
    // Zeroed first so that globfree has a valid structure to work on even when nothing matched.
    glob_t g{};
    std::string out;
    // No match and several matches both leave the result empty, so a later read or write through
    // it fails instead of reaching the wrong line.
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1) out = g.gl_pathv[0];
    globfree(&g);
    return out;
}

// insmod and rmmod: 0 or the errno.
int load(const std::string &name, const std::string &params = "") {
    int fd = ::open(("/modules/" + name + ".ko").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = static_cast<int>(syscall(SYS_finit_module, fd, params.c_str(), 0));
    // Saved before the close, which may overwrite errno.
    int err = rc ? errno : 0;
    ::close(fd);
    return err;
}

int unload(const std::string &name) {
    // O_NONBLOCK makes the kernel refuse a module that is still in use at once. A test must
    // therefore close its device files before it unloads.
    return syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) ? errno : 0;
}

// The kernel log from the moment this reader was made.
class Kmsg {
  public:
    // Seeking to the end skips the records of earlier tests. O_NONBLOCK lets take() stop at the
    // newest record instead of waiting for another one.
    Kmsg() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK)) { lseek(fd_, 0, SEEK_END); }
    ~Kmsg() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Kmsg(const Kmsg &) = delete;
    Kmsg &operator=(const Kmsg &) = delete;

    // Message texts (continuation lines folded in) logged since the last call.
    std::vector<std::string> take() {
        char buf[8192];
        for (;;) {
            // Each read of /dev/kmsg returns one record, so the buffer holds a single message and
            // no splitting across reads is needed.
            ssize_t n = ::read(fd_, buf, sizeof(buf) - 1);
            if (n < 0 && errno == EPIPE) continue;  // overwritten records: read on
            // With no record left the read fails with EAGAIN, which is the normal way out of the
            // loop.
            if (n <= 0) break;
            std::string rec(buf, static_cast<size_t>(n));
            // A record is a comma-separated prefix, a semicolon, the text and a newline:
            // "6,339,5140900,-;NMI debounce good" gives "NMI debounce good". Anything after the
            // first newline is dropped, so callers can compare whole messages.
            size_t semi = rec.find(';');
            if (semi == std::string::npos) continue;
            std::string text = rec.substr(semi + 1);
            text = text.substr(0, text.find('\n'));
            lines_.push_back(text);
        }
        std::vector<std::string> out;
        // The swap empties lines_, so the next call starts with new records only.
        out.swap(lines_);
        return out;
    }

  private:
    int fd_;
    std::vector<std::string> lines_;
};

// What the kernel's checkers print: oopses, warnings, KASAN, lockdep, the hung-task detector,
// sleeping in atomic context, object debugging.
bool kernel_report(const std::string &line) {
    // Static, so the expression is compiled on the first call only; the function runs for each log
    // line a test takes.
    static const std::regex report(
        "BUG:|WARNING:|KASAN|possible circular locking|possible recursive locking|lock held when|"
        "inconsistent lock state|INFO: task .* blocked|blocked for more than|Unable to handle|Internal error|"
        "Kernel panic|ODEBUG|DEBUG_LOCKS_WARN_ON|list_add corruption|list_del corruption|"
        "sleeping function called from invalid context|unreferenced object|stack backtrace:|Backtrace:");
    return std::regex_search(line, report);
}

// Waits for an observable condition, up to a generous limit that only a hang reaches.
template <typename Pred>
bool eventually(Pred pred, int limit_ms = 20000) {
    // The limit counts rounds of at least one millisecond each, so the real wait can be longer
    // than limit_ms.
    for (int i = 0; i < limit_ms; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the final sleep catches a condition that came true during it.
    return pred();
}

// State letter of a thread of this process ('S' asleep, 'D' uninterruptible, 'R' running).
char thread_state(pid_t tid) {
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the right: in "57 (a) b) S 1" the state is two characters after the last ')'.
    size_t paren = stat.rfind(')');
    // A thread that has already ended has no stat file; the empty text then gives '?'.
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

pid_t gettid_() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// ---- registers (the power switch's and the timer block's, in RAM the kernel does not use)
class PhysWord {
  public:
    explicit PhysWord(uint32_t phys) {
        fd_ = ::open("/dev/mem", O_RDWR | O_SYNC);
        // mmap takes page-aligned offsets only, so the containing page is mapped and the rest is
        // added to the pointer: 0x800680E0 becomes page 0x80068000 plus 0xE0.
        uint32_t page = phys & ~0xFFFu;
        map_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, page);
        // A failed open passes -1 to mmap, which then fails too, so this one test covers both
        // errors.
        word_ = map_ == MAP_FAILED
                    ? nullptr
                    : reinterpret_cast<volatile uint32_t *>(static_cast<char *>(map_) + (phys - page));
    }
    ~PhysWord() {
        if (map_ != MAP_FAILED) munmap(map_, 4096);
        ::close(fd_);
    }
    PhysWord(const PhysWord &) = delete;
    PhysWord &operator=(const PhysWord &) = delete;
    // get() and set() dereference word_ unchecked, so a test has to assert ok() first.
    bool ok() const { return word_ != nullptr; }
    uint32_t get() const { return *word_; }
    void set(uint32_t v) { *word_ = v; }

  private:
    int fd_ = -1;
    void *map_ = MAP_FAILED;
    volatile uint32_t *word_ = nullptr;
};

// ---- the simulated lines: 0 loop, 1 light, 2 A0, 3 power fail
std::string sim_line(int offset, const std::string &attr) {
    return one_path("/sys/devices/platform/gpio-sim/gpiochip*/sim_gpio" + std::to_string(offset) + "/" +
                    attr);
}

bool pull(int offset, bool up) {
    // The level of a simulated input follows its pull, so going from pull-up to pull-down produces
    // the falling edge the reset watchdog tests need.
    return write_file(sim_line(offset, "pull"), up ? "pull-up" : "pull-down");
}

int line_value(int offset) {
    std::string v = read_file(sim_line(offset, "value"));
    // The attribute holds "0" or "1" and a newline; -1 marks a line that could not be read.
    return v.empty() ? -1 : v[0] - '0';
}

// Every test checks the kernel log it caused.
class KernelTest : public ::testing::Test {
  protected:
    // Checks only the lines that log() has not taken yet. log() tests its own lines as it takes
    // them, so together they cover the whole test and report no line twice.
    void TearDown() override {
        std::vector<std::string> reports;
        for (const std::string &line : kmsg_.take())
            if (kernel_report(line)) reports.push_back(line);
        EXPECT_THAT(reports, IsEmpty());
    }

    std::vector<std::string> log() {
        auto lines = kmsg_.take();
        // Taking lines removes them from the reader, so they are collected here; log_count can
        // then count from the start of the test however often it is called.
        seen_.insert(seen_.end(), lines.begin(), lines.end());
        for (const std::string &line : lines)
            if (kernel_report(line)) ADD_FAILURE() << "kernel report: " << line;
        return seen_;
    }

    size_t log_count(const std::string &text) {
        auto all = log();
        // Compares complete messages, not substrings, so an expected text must match the kernel's
        // wording to the last character.
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }

    // Created with the fixture object, before SetUp runs, so messages from loading the module are
    // included.
    Kmsg kmsg_;
    std::vector<std::string> seen_;
};

// ---- display
constexpr unsigned long kLoadFrame = 0x40016401, kNop = 0x40016402, kClear = 0x40016403,
                        kBacklight = 0x40016404, kGetWindow = 0x80046405, kSetWindow = 0x40046406;
constexpr char kDisplay[] = "/dev/ostrel_display";
constexpr char kTransfers[] = "/sys/kernel/debug/spi_recorder/transfers";
constexpr char kSpiDevice[] = "spi0.0";
constexpr char kSpiDriver[] = "/sys/bus/spi/drivers/displaylcd/";

// One SPI transfer as the recording controller reports it: the level of A0, whether the bus was
// locked, and the data. The defaulted comparison covers all three, so a right byte sent with the
// wrong A0 level is still a mismatch.
struct Transfer {
    int a0;
    bool locked;
    std::vector<uint8_t> bytes;
    bool operator==(const Transfer &) const = default;
};

// GoogleTest finds this function by its name and prints mismatches with it. The int conversion
// makes a byte appear as a number instead of a character.
void PrintTo(const Transfer &t, std::ostream *os) {
    *os << "a0=" << t.a0 << " locked=" << t.locked;
    for (uint8_t b : t.bytes) *os << ' ' << std::hex << int{b} << std::dec;
}

std::vector<Transfer> take_transfers() {
    std::vector<Transfer> out;
    std::istringstream in(read_file(kTransfers));
    std::string line;
    while (std::getline(in, line)) {
        Transfer t{};
        int locked = 0;
        // Lines of another form are skipped.
        if (std::sscanf(line.c_str(), "a0=%d locked=%d", &t.a0, &locked) != 2) continue;
        t.locked = locked;
        // "locked=" has seven characters; its digit and the space after it make nine, which is
        // where the hex bytes begin.
        std::istringstream bytes(line.substr(line.find("locked=") + 9));
        std::string hex;
        while (bytes >> hex) t.bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        out.push_back(std::move(t));
    }
    // The tests count on this write to empty the recorder, so that each call returns what was sent
    // since the previous one. Call it once the traffic of interest has finished.
    write_file(kTransfers, "0");
    return out;
}

// Command bytes as the recorder sees them: one transfer each, A0 low, on the locked bus.
std::vector<Transfer> commands(std::initializer_list<uint8_t> bytes) {
    std::vector<Transfer> out;
    // The driver sends a command sequence byte by byte, so n bytes are expected as n transfers,
    // not as one of length n.
    for (uint8_t b : bytes) out.push_back({0, true, {b}});
    return out;
}

std::vector<Transfer> operator+(std::vector<Transfer> a, const std::vector<Transfer> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Has to mirror the driver's reset byte and its three start-up tables in order: 1 + 11 + 6 + 14 =
// 32 transfers. The pauses between them do not show in the recording.
const std::vector<Transfer> kStartUp =
    commands({0xE2}) + commands({0x28, 0xAE, 0x84, 0x07, 0x85, 0x01, 0xA0, 0xC0, 0x20, 0x81, 0x11}) +
    commands({0x60, 0xA4, 0xA6, 0x86, 0xAF, 0x2F}) +
    commands({0x84, 0x07, 0x85, 0x0A, 0x82, 0x02, 0xA0, 0xC0, 0xA6, 0x2F, 0xAF, 0x81, 0x11, 0x25});

using Window = std::array<int32_t, 4>;

// Loads the display module for each test and unloads it afterwards, so no driver state carries
// over. Tests keep their open file in fd_ and set it to -1 once they close it themselves, or
// TearDown would close that number again.
class DisplayTest : public KernelTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(load("ostrel_display"), 0);
        // Discards what an earlier test left in the recorder.
        take_transfers();
    }
    void TearDown() override {
        // An open file holds a reference to the module, so the unload below would be refused while
        // it exists.
        if (fd_ >= 0) ::close(fd_);
        // A test that stopped between unbind and bind leaves the device without a driver; this
        // binds it again.
        if (!exists(std::string("/sys/bus/spi/devices/") + kSpiDevice + "/driver"))
            write_file(std::string(kSpiDriver) + "bind", kSpiDevice);
        EXPECT_EQ(unload("ostrel_display"), 0);
        // Runs last so that reports logged during the unload fail the test too.
        KernelTest::TearDown();
    }

    int open_display() {
        fd_ = ::open(kDisplay, O_RDWR);
        // Drops the start-up sequence, so a test sees only the transfers it causes itself.
        take_transfers();
        return fd_;
    }

    // Writing the device name here runs the driver's remove callback; writing it to "bind" runs
    // probe again.
    static bool unbind() { return write_file(std::string(kSpiDriver) + "unbind", kSpiDevice); }
    static bool bind() { return write_file(std::string(kSpiDriver) + "bind", kSpiDevice); }

    int fd_ = -1;
};

TEST_F(DisplayTest, OpenRunsTheStartUpOnTheLockedBusAndASecondOpenIsBusy) {
    // Opens directly because open_display would throw away the very transfers checked here.
    fd_ = ::open(kDisplay, O_RDWR);
    ASSERT_GE(fd_, 0) << strerror(errno);
    EXPECT_THAT(take_transfers(), ElementsAreArray(kStartUp));
    EXPECT_EQ(lseek(fd_, 0, SEEK_SET), -1);

    // Refused by the user count before the driver asks for the bus, so it returns at once instead
    // of blocking on the lock the first file holds.
    EXPECT_EQ(::open(kDisplay, O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    ::close(fd_);
    fd_ = ::open(kDisplay, O_RDWR);
    EXPECT_GE(fd_, 0);
}

TEST_F(DisplayTest, FailedStartUpFailsTheOpenWithESPIPE) {
    // The test counts on this failing a single transfer, since nothing resets it before the second
    // open.
    ASSERT_TRUE(write_file("/sys/kernel/debug/spi_recorder/fail", "1"));
    EXPECT_EQ(::open(kDisplay, O_RDWR), -1);
    EXPECT_EQ(errno, ESPIPE);
    // Succeeds only if the failed open cleared the user count and gave the bus back; otherwise
    // this would end in EBUSY or hang.
    ASSERT_GE(open_display(), 0) << strerror(errno);
}

TEST_F(DisplayTest, WriteSendsCommandBytesAndHoldsBackAMissingParameter) {
    ASSERT_GE(open_display(), 0);
    // 0x81 takes a parameter. The first one goes out with its 0x20, while the last has nothing
    // after it, so the driver reports 4 of 5 bytes and the caller can send it again with its
    // parameter.
    const uint8_t five[] = {0x81, 0x20, 0xA4, 0xA6, 0x81};
    EXPECT_EQ(::write(fd_, five, sizeof(five)), 4);
    EXPECT_THAT(take_transfers(), ElementsAreArray(commands({0x81, 0x20, 0xA4, 0xA6})));
    // Longer than the 64 bytes one write accepts. 0xA4 takes no parameter, so nothing is held back
    // at the cut.
    std::vector<uint8_t> many(100, 0xA4);
    EXPECT_EQ(::write(fd_, many.data(), many.size()), 64);
    EXPECT_EQ(take_transfers().size(), 64u);
}

TEST_F(DisplayTest, WindowAndFramesGoOutPageByPage) {
    ASSERT_GE(open_display(), 0);
    Window w{};
    ASSERT_EQ(ioctl(fd_, kGetWindow, w.data()), 0);
    // The window that open sets: columns 0 to 79 and, as 65 / 8 is 8, pages 0 to 7.
    EXPECT_EQ(w, (Window{0, 0, 80, 65}));

    std::array<uint8_t, 720> frame{};
    // The pattern gives the eight pages sent different first bytes: 80 * 7 is 48 modulo 256, so
    // they begin with 0, 48, 96, 144, 192, 240, 32 and 80. A page read from the wrong offset would
    // show.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(ioctl(fd_, kLoadFrame, frame.data()), 0);
    std::vector<Transfer> expected;
    // The frame holds nine pages, but the default window stops before the last, so bytes 640 to
    // 719 are loaded and not sent.
    for (uint8_t page = 0; page < 8; ++page) {
        expected = expected + commands({static_cast<uint8_t>(0xB0 | page), 0x10, 0x00});
        expected.push_back(
            {1, true, std::vector<uint8_t>(frame.begin() + page * 80, frame.begin() + page * 80 + 80)});
    }
    EXPECT_THAT(take_transfers(), ElementsAreArray(expected));

    // Rows 8 to 24 are pages 1 and 2, because the end page 24 / 8 = 3 is excluded. Columns 10 to
    // 30 are 20 bytes, and start column 10 splits into the command bytes 0x10 and 0x0A.
    Window small{10, 8, 30, 24};
    ASSERT_EQ(ioctl(fd_, kSetWindow, small.data()), 0);
    // The driver does not read the argument of this command, so 0 will do.
    ASSERT_EQ(ioctl(fd_, kClear, 0), 0);
    std::vector<uint8_t> zeros(20, 0);
    EXPECT_THAT(take_transfers(),
                ElementsAreArray(commands({0xB1, 0x10, 0x0A}) + std::vector<Transfer>{{1, true, zeros}} +
                                 commands({0xB2, 0x10, 0x0A}) + std::vector<Transfer>{{1, true, zeros}}));
}

TEST_F(DisplayTest, BacklightNopAndIoctlErrors) {
    ASSERT_GE(open_display(), 0);
    std::string light = std::string("/sys/bus/spi/devices/") + kSpiDevice + "/display:light/value";
    // Probe switches the backlight on, before any file is opened.
    EXPECT_EQ(read_file(light), "1\n");
    EXPECT_EQ(ioctl(fd_, kBacklight, 0), 0);
    EXPECT_EQ(line_value(1), 0);
    // Any nonzero argument means on; the line still reads 1, not 7.
    EXPECT_EQ(ioctl(fd_, kBacklight, 7), 0);
    EXPECT_EQ(line_value(1), 1);
    EXPECT_EQ(ioctl(fd_, kNop, 0), 0);

    // The cases fail at successive checks: a type byte of 0x65 instead of 0x64, an unknown command
    // number 7, a null pointer, and address 16, which passes the null test but faults in the copy.
    struct Case {
        unsigned long cmd;
        unsigned long arg;
        int err;
    } cases[] = {
        {0x40016501, 0, ENOTTY}, {0x40016407, 0, ENXIO}, {kLoadFrame, 0, EINVAL}, {kGetWindow, 16, EFAULT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(ioctl(fd_, c.cmd, c.arg), -1);
        EXPECT_EQ(errno, c.err);
    }
    // Covers the backlight and no-op calls above as well: none of them may reach the panel.
    EXPECT_TRUE(take_transfers().empty());
}

TEST_F(DisplayTest, VerboseFlushPrintsEachPage) {
    ASSERT_GE(open_display(), 0);
    // The parameter is writable at run time, and the flush reads it for each page, so no reload is
    // needed.
    ASSERT_TRUE(write_file("/sys/module/ostrel_display/parameters/verbose_spi", "1"));
    ASSERT_EQ(ioctl(fd_, kClear, 0), 0);
    ASSERT_TRUE(write_file("/sys/module/ostrel_display/parameters/verbose_spi", "0"));
    int pages = 0;
    // rfind with position 0 matches only at the start of the line, which is where the page dump
    // puts "SPI(".
    for (const std::string &line : log())
        if (line.rfind("SPI(", 0) == 0) ++pages;
    EXPECT_EQ(pages, 8);
}

TEST_F(DisplayTest, RemovalWhileOpenShutsTheFileDown) {
    ASSERT_GE(open_display(), 0);
    // Removal finds one user, so it clears the SPI device but keeps the state alive for the open
    // file. The calls below depend on that state to answer with an error.
    ASSERT_TRUE(unbind());
    EXPECT_FALSE(exists(kDisplay));
    const uint8_t cmd = 0xA4;
    EXPECT_EQ(::write(fd_, &cmd, 1), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_EQ(ioctl(fd_, kClear, 0), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    pollfd p{fd_, POLLOUT, 0};
    // Poll reports error and hang-up even though only POLLOUT was requested, so it returns 1
    // without waiting.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & (POLLERR | POLLHUP));
    EXPECT_TRUE(take_transfers().empty());
    ::close(fd_);
    fd_ = -1;
    ASSERT_TRUE(bind());
    // The rebind made a fresh state, so this open does not depend on the one the old file used.
    ASSERT_GE(open_display(), 0);
}

// The device unbound and bound again while the old file holds the bus: a new opener waits for
// the bus, and the old file's release gives it back (it used to wait for the opener for good).
TEST_F(DisplayTest, OpenAfterARebindWaitsForTheBusTheOldFileHolds) {
    ASSERT_GE(open_display(), 0);
    ASSERT_EQ(::open(kDisplay, O_RDWR), -1);  // a second open while this task holds the bus
    ASSERT_TRUE(unbind());
    // The new state has no user yet, so the next open passes the busy check and then blocks on the
    // bus lock, which still belongs to the old file.
    ASSERT_TRUE(bind());

    // The bus lock stays with the task that opened, so the opener closes its file itself.
    std::atomic<pid_t> opener_tid{0};
    auto opener = std::async(std::launch::async, [&] {
        // Published before the open, because the thread cannot report anything while it is
        // blocked. Zero means it has not started yet.
        opener_tid = gettid_();
        int fd = ::open(kDisplay, O_RDWR);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        return err;
    });
    // The bus lock is a mutex with an uninterruptible wait, hence 'D' and not 'S'.
    ASSERT_TRUE(eventually([&] { return opener_tid && thread_state(opener_tid) == 'D'; }));
    ::close(fd_);
    fd_ = -1;
    // The time limit turns a deadlock between release and the waiting open into a failed
    // assertion.
    ASSERT_EQ(opener.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(opener.get(), 0);
    // Exactly one sequence, the new opener's: open_display discarded the first one, and releasing
    // the old file sends nothing.
    EXPECT_THAT(take_transfers(), ElementsAreArray(kStartUp));
}

// The last release racing the removal of the device: the state is freed exactly once (KASAN
// reports a use after free or a double free otherwise).
TEST_F(DisplayTest, ReleaseRacingRemovalFreesTheStateOnce) {
    // Which side wins varies from round to round. If removal comes first, the release frees the
    // state; if the release comes first, removal does.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_GE(open_display(), 0);
        auto remover = std::async(std::launch::async, [] { return unbind(); });
        ::close(fd_);
        fd_ = -1;
        // Waits for the unbind to finish, since binding needs a device that has no driver.
        EXPECT_TRUE(remover.get());
        ASSERT_TRUE(bind());
    }
}

// ---- reset watchdog
constexpr unsigned long kWaitForReset = 0x80045201, kSystemReset = 0x80045203, kTurnOff = 0x80045204,
                        kTurnOn = 0x80045205, kSuspend = 0x80045206, kGetNmi = 0x80045207,
                        kGetSeen = 0x80045208, kStartPowerFail = 0x80045209;
constexpr int kPowerFail = 3;
constexpr uint32_t kTimCtrl3 = 0x800680E0;

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the whole test
// process.
void on_signal(int) {}

class RstwdTest : public KernelTest {
  protected:
    void SetUp() override {
        // Set before loading, so the module starts with the line high.
        ASSERT_TRUE(pull(kPowerFail, true));  // the supply is good
        ASSERT_EQ(load("ostrel_rstwd"), 0);
        fd_ = ::open("/dev/rstwd", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        pull(kPowerFail, true);
        EXPECT_EQ(unload("ostrel_rstwd"), 0);
        KernelTest::TearDown();
    }

    int flag(unsigned long cmd) {
        // Stays -1 if the call fails, a value no test expects.
        int v = -1;
        EXPECT_EQ(ioctl(fd_, cmd, &v), 0);
        return v;
    }

    // WAIT_FOR_RESET in a thread of its own; returns once it logged that it waits and sleeps.
    std::future<long> start_waiter(int fd, pthread_t *thread = nullptr) {
        // Counted beforehand so that a second waiter in the same test is recognised by its own
        // message, not by the first one's.
        size_t before = log_count("rstwd_ioctl: wait for NMI");
        std::promise<std::pair<pthread_t, pid_t>> self;
        auto started = self.get_future();
        auto waiter = std::async(std::launch::async, [fd, &self] {
            self.set_value({pthread_self(), gettid_()});
            long r = ioctl(fd, kWaitForReset, 0);
            // errno belongs to the thread, so it is turned into a negative result here, before the
            // value crosses to the caller.
            return r < 0 ? -errno : r;
        });
        auto [t, tid] = started.get();
        if (thread) *thread = t;
        EXPECT_TRUE(eventually([&] { return log_count("rstwd_ioctl: wait for NMI") > before; }));
        // The message alone is not enough, as it is logged before the thread sleeps. Checking for
        // 'S' as well makes the event arrive at a waiter that is really asleep.
        EXPECT_TRUE(eventually([&] { return thread_state(tid) == 'S'; }));
        return waiter;
    }

    int fd_ = -1;
};

TEST_F(RstwdTest, WaitWithNothingHappeningTimesOutWithZero) {
    EXPECT_EQ(ioctl(fd_, kWaitForReset, 0), 0);
}

TEST_F(RstwdTest, AFallingEdgeWithTheLineStillLowIsAConfirmedPowerFailure) {
    PhysWord timer(kTimCtrl3);
    ASSERT_TRUE(timer.ok());
    // Cleared first, so the 0xC0 found later must have been written during the wait.
    timer.set(0);
    auto waiter = start_waiter(fd_);
    ASSERT_TRUE(pull(kPowerFail, false));
    EXPECT_GT(waiter.get(), 0);
    EXPECT_EQ(timer.get(), 0xC0u);
    EXPECT_EQ(flag(kGetSeen), 1);
    // The wait consumed the event, so none is pending, while the seen flag stays set.
    EXPECT_EQ(flag(kGetNmi), 0);
    EXPECT_EQ(log_count("rstwd: IRQ handler wakeable"), 1u);
}

TEST_F(RstwdTest, AnEventWithTheLineHighIsAGlitchAndTheWaitGoesOn) {
    auto waiter = start_waiter(fd_);
    // Raises the event by software while the line is still high. The argument is the number that
    // appears as the PID in the log.
    ASSERT_EQ(ioctl(fd_, kStartPowerFail, 42), 0);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(log_count("NMI debounce good"), 1u);
    EXPECT_EQ(log_count("rstwd_ioctl--> got START_POWER_FAIL ioctl, PID = 42"), 1u);

    ASSERT_EQ(ioctl(fd_, kTurnOff, 7), 0);
    waiter = start_waiter(fd_);
    ASSERT_EQ(ioctl(fd_, kSystemReset, 7), 0);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(log_count("rstwd_ioctl: checkpoint disabled!!"), 1u);
    EXPECT_EQ(ioctl(fd_, kTurnOn, 0), 0);
}

TEST_F(RstwdTest, AnEventWithNobodyWaitingIsPendingAndEndsTheNextWaitAtOnce) {
    ASSERT_TRUE(pull(kPowerFail, false));
    ASSERT_TRUE(eventually([&] { return flag(kGetNmi) == 1; }));
    // The line is high again before the wait begins, so the pending event ends it with 0 and not
    // as a confirmed failure.
    ASSERT_TRUE(pull(kPowerFail, true));
    EXPECT_EQ(ioctl(fd_, kWaitForReset, 0), 0);
    EXPECT_EQ(log_count("rstwd_ioctl: NMI already received, don't wait"), 1u);
    EXPECT_EQ(flag(kGetNmi), 0);
}

TEST_F(RstwdTest, SuspendedCheckpointIgnoresEventsButTheInterruptIsSeen) {
    ASSERT_EQ(ioctl(fd_, kSuspend, 9), 0);
    ASSERT_EQ(ioctl(fd_, kStartPowerFail, 9), 0);
    EXPECT_EQ(flag(kGetNmi), 0);
    ASSERT_TRUE(pull(kPowerFail, false));
    // Waiting for the seen flag first shows that the interrupt has run; only then does the zero
    // below prove that it was ignored.
    ASSERT_TRUE(eventually([&] { return flag(kGetSeen) == 1; }));
    EXPECT_EQ(flag(kGetNmi), 0);
    EXPECT_EQ(ioctl(fd_, kTurnOn, 0), 0);
}

TEST_F(RstwdTest, ASignalEndsTheWaitWithEPERM) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the ioctl returns
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t thread{};
    auto waiter = start_waiter(fd_, &thread);
    // Aimed at the waiting thread, because a signal sent to the process could be delivered to
    // another one.
    pthread_kill(thread, SIGUSR1);
    EXPECT_EQ(waiter.get(), -EPERM);
    EXPECT_EQ(log_count("rstwd_ioctl: interrupted by a signal, return to app."), 1u);
}

// Two callers wait; one event wakes one of them, the other waits to its time-out (both used to
// wake, each reporting a power failure).
TEST_F(RstwdTest, OneEventWakesOneSleeper) {
    int second = ::open("/dev/rstwd", O_RDWR);
    ASSERT_GE(second, 0);
    auto first_waiter = start_waiter(fd_);
    auto second_waiter = start_waiter(second);
    ASSERT_TRUE(pull(kPowerFail, false));
    long a = first_waiter.get(), b = second_waiter.get();
    // Which sleeper wakes is left open; only the split of one positive result and one zero
    // matters.
    EXPECT_TRUE((a > 0 && b == 0) || (a == 0 && b > 0)) << a << " " << b;
    EXPECT_EQ(log_count("rstwd: IRQ handler wakeable"), 1u);
    ::close(second);
}

TEST_F(RstwdTest, AtMostSixFilesAreOpen) {
    std::vector<int> more;
    // Five more besides the fixture's own file make six, so the next open has to fail.
    for (int i = 0; i < 5; ++i) more.push_back(::open("/dev/rstwd", O_RDWR));
    for (int fd : more) EXPECT_GE(fd, 0);
    EXPECT_EQ(::open("/dev/rstwd", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    for (int fd : more) ::close(fd);
}

using RstwdLoadTest = KernelTest;

TEST_F(RstwdLoadTest, ModeParameter) {
    // An operand of 0 is reported but the module still loads, whereas an unknown mode makes the
    // load itself fail.
    struct Case {
        const char *params;
        int err;
        const char *line;
    } cases[] = {{"mode=simulation", 0, "rstwd: random factor delay: 160000"},
                 {"mode=simulation,5000", 0, "rstwd: random factor delay: 5000"},
                 {"mode=simulation,0", 0, "rstwd. invalid module operand value: 0"},
                 {"mode=test", EINVAL, "rstwd. parameter unknown"}};
    ASSERT_TRUE(pull(kPowerFail, true));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_EQ(load("ostrel_rstwd", c.params), c.err);
        // The count runs over the whole test, so each case needs a message text of its own.
        EXPECT_EQ(log_count(c.line), 1u);
        if (c.err == 0) {
            EXPECT_EQ(unload("ostrel_rstwd"), 0);
        }
    }
}

// ---- power switch
constexpr uint32_t kSwitchStatus = 0x800700C0;

using PswitchTest = KernelTest;

// The switch reads as bit 20 of the status register, read-only; the module unloads while bound
// (its own line used to hold it).
TEST_F(PswitchTest, TheLineFollowsTheRegisterAndTheModuleUnloadsWhileBound) {
    PhysWord status(kSwitchStatus);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(load("ostrel_pswitch"), 0);
    ASSERT_TRUE(exists("/sys/class/gpio/pswitch/value"));
    // Bit 20 alone, no bits, all bits except 20, and all bits: the middle two must read 0 and the
    // outer two 1, which shows that the other bits have no influence.
    for (uint32_t reg : {0x00100000u, 0x00000000u, 0xFFEFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(reg);
        status.set(reg);
        EXPECT_EQ(read_file("/sys/class/gpio/pswitch/value"), (reg >> 20) & 1 ? "1\n" : "0\n");
    }
    // False both when the attribute is missing and when the kernel refuses the write.
    EXPECT_FALSE(write_file("/sys/class/gpio/pswitch/direction", "out"));
    EXPECT_NE(read_file("/sys/kernel/debug/gpio").find("gpio-160 (pswitch"), std::string::npos);

    ASSERT_EQ(unload("ostrel_pswitch"), 0);
    EXPECT_FALSE(exists("/sys/class/gpio/pswitch"));
    EXPECT_EQ(read_file("/sys/kernel/debug/gpio").find("gpio-160"), std::string::npos);
}

// ---- load and unload cycles, checked for leaks by kmemleak at the end of the run (scripts side)
using ModuleCycleTest = KernelTest;

TEST_F(ModuleCycleTest, EachModuleLoadsUsedAndUnloadsRepeatedly) {
    ASSERT_TRUE(pull(kPowerFail, true));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(load("ostrel_display"), 0);
        int fd = ::open(kDisplay, O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ioctl(fd, kClear, 0), 0);
        ::close(fd);
        ASSERT_EQ(unload("ostrel_display"), 0);

        ASSERT_EQ(load("ostrel_rstwd"), 0);
        fd = ::open("/dev/rstwd", O_RDWR);
        EXPECT_GE(fd, 0);
        // Leaves an event with nobody waiting for it, so the unload is also exercised in that
        // state.
        EXPECT_EQ(ioctl(fd, kStartPowerFail, 1), 0);
        ::close(fd);
        ASSERT_EQ(unload("ostrel_rstwd"), 0);

        ASSERT_EQ(load("ostrel_pswitch"), 0);
        EXPECT_TRUE(exists("/sys/class/gpio/pswitch/value"));
        ASSERT_EQ(unload("ostrel_pswitch"), 0);
    }
    // This fixture has no display clean-up of its own, so the recorder is emptied here.
    take_transfers();
}

}  // namespace
