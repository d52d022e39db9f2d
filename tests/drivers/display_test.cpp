// The SPI display driver, loaded into the kernel stand-in with a display on SPI bus 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kstub.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr unsigned kLoop = 20, kLight = 21, kA0 = 22;
constexpr unsigned kLoadFrame = 0x40016401, kNop = 0x40016402, kClear = 0x40016403, kBacklight = 0x40016404,
                   kGetWindow = 0x80046405, kSetWindow = 0x40046406;
constexpr char kNode[] = "ostrel_display";
constexpr char kDt[] = "/spi@1/display@0";

using Window = std::array<int32_t, 4>;  // column start, row start, column end, row end
using Bytes = std::vector<uint8_t>;

// The same three GPIO numbers the board gives as platform data when there is no device tree.
struct PlatformData {
    int loop, light, lcda0;
};

class DisplayDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kstub::reset();
        kstub::dt_set_gpio(kDt, "gpio-loop", kLoop);
        kstub::dt_set_gpio(kDt, "gpio-light", kLight);
        kstub::dt_set_gpio(kDt, "gpio-lcda0", kA0);
        ASSERT_EQ(kstub::load_module("ostrel_display"), 0);
        ctlr_ = kstub::spi_add_controller(1);
    }

    void TearDown() override {
        if (file_.filp) kstub::release(file_);
        if (spi_) kstub::spi_remove_device(spi_);
        kstub::spi_remove_controller(ctlr_);
        EXPECT_EQ(kstub::unload_module("ostrel_display"), 0);
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
        EXPECT_THAT(kstub::misuse(), IsEmpty());
    }

    int probe(const std::string &dt = kDt, void *pdata = nullptr) {
        int result = -1;
        spi_ = kstub::spi_add_device(ctlr_, "displaylcd", dt, pdata, &result);
        return result;
    }

    void open_display() {
        ASSERT_EQ(probe(), 0);
        ASSERT_EQ(kstub::open(kNode, &file_), 0);
        kstub::clear_spi_transfers();
    }

    long ioctl(unsigned cmd, const void *arg) {
        return kstub::ioctl(file_, cmd, reinterpret_cast<uintptr_t>(arg));
    }
    long ioctl(unsigned cmd, unsigned long arg) { return kstub::ioctl(file_, cmd, arg); }

    Window get_window() {
        Window w{-1, -1, -1, -1};
        EXPECT_EQ(ioctl(kGetWindow, w.data()), 0);
        return w;
    }

    static std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (const auto &t : kstub::spi_transfers()) out.push_back(t.tx);
        return out;
    }

    spi_controller *ctlr_ = nullptr;
    spi_device *spi_ = nullptr;
    kstub::File file_;
};

TEST_F(DisplayDriverTest, LoadAndProbeRegisterTheNodeAndExportTheLines) {
    std::string region;
    unsigned minors = 0;
    ASSERT_TRUE(kstub::chrdev_region(155, &region, &minors));
    EXPECT_EQ(region, "displaylcd");
    EXPECT_EQ(minors, 256u);
    EXPECT_TRUE(kstub::class_exists("displaylcd"));
    EXPECT_EQ(kstub::module_info("ostrel_display", "license"), "GPL");
    kstub::ParamInfo verbose, init;
    ASSERT_TRUE(kstub::param_info("ostrel_display", "verbose_spi", &verbose));
    ASSERT_TRUE(kstub::param_info("ostrel_display", "do_init", &init));
    EXPECT_EQ(verbose.type, "uint");
    EXPECT_EQ(verbose.perm, 0644u);
    EXPECT_EQ(init.type, "bool");
    EXPECT_EQ(init.perm, 0644u);

    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(kstub::node_devt(kNode), (dev_t{155} << 20));
    EXPECT_EQ(kstub::node_class(kNode), "displaylcd");

    struct Expected {
        unsigned gpio;
        const char *label, *link;
        bool output;
        int value;
    };
    for (const Expected &e : {Expected{kLoop, "display loop", "display:loop", false, 0},
                              Expected{kLight, "display light", "display:light", true, 1},
                              Expected{kA0, "display lcdA0", "display:lcda0", true, 0}}) {
        SCOPED_TRACE(e.label);
        kstub::GpioLine line = kstub::gpio_line(e.gpio);
        EXPECT_TRUE(line.requested);
        EXPECT_EQ(line.label, e.label);
        EXPECT_EQ(line.output, e.output);
        EXPECT_EQ(line.value, e.value);
        EXPECT_TRUE(line.exported);
        EXPECT_FALSE(line.direction_may_change);
        EXPECT_THAT(line.links, ElementsAre(e.link));
    }
    // The backlight is requested low and then switched on.
    EXPECT_THAT(kstub::trace(), ElementsAre("gpio 21=0", "gpio 21=1", "gpio 22=0"));
}

TEST_F(DisplayDriverTest, OpenLocksTheBusAndRunsTheStartUpSequences) {
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(kstub::open(kNode, &file_), 0);
    EXPECT_FALSE(kstub::seekable(file_));
    EXPECT_TRUE(kstub::spi_bus_locked(ctlr_));

    std::vector<std::string> steps;
    for (const std::string &s : kstub::trace())
        if (s.rfind("gpio", 0) != 0) steps.push_back(s);
    EXPECT_THAT(steps, ElementsAreArray<std::string>(
                           {"spi E2", "sleep 30", "spi 28", "spi AE", "spi 84", "spi 07", "spi 85",
                            "spi 01", "spi A0",   "spi C0", "spi 20", "spi 81", "spi 11", "sleep 330",
                            "spi 60", "spi A4",   "spi A6", "spi 86", "spi AF", "spi 2F", "spi 84",
                            "spi 07", "spi 85",   "spi 0A", "spi 82", "spi 02", "spi A0", "spi C0",
                            "spi A6", "spi 2F",   "spi AF", "spi 81", "spi 11", "spi 25"}));
    for (const auto &t : kstub::spi_transfers()) {
        EXPECT_EQ(t.lines.at(kA0), 0);
        EXPECT_TRUE(t.bus_locked);
    }

    ASSERT_EQ(kstub::release(file_), 0);
    EXPECT_FALSE(kstub::spi_bus_locked(ctlr_));
}

TEST_F(DisplayDriverTest, SecondOpenIsBusyUntilTheFirstIsReleased) {
    open_display();
    kstub::File second;
    EXPECT_EQ(kstub::open(kNode, &second), -EBUSY);
    EXPECT_TRUE(kstub::spi_transfers().empty());
    ASSERT_EQ(kstub::release(file_), 0);
    ASSERT_EQ(kstub::open(kNode, &file_), 0);
}

TEST_F(DisplayDriverTest, FailedStartUpTransferFailsTheOpenWithESPIPEAndUndoesIt) {
    ASSERT_EQ(probe(), 0);
    // The reset command, inside the first, second and third sequence, and the very last byte.
    for (int good_transfers : {0, 4, 14, 31}) {
        SCOPED_TRACE(good_transfers);
        kstub::fail("spi_transfer", -EIO, good_transfers);
        EXPECT_EQ(kstub::open(kNode, &file_), -ESPIPE);
        EXPECT_FALSE(kstub::spi_bus_locked(ctlr_));
        ASSERT_EQ(kstub::open(kNode, &file_), 0);
        ASSERT_EQ(kstub::release(file_), 0);
    }
}

TEST_F(DisplayDriverTest, WriteSendsCommandBytesAndHoldsBackAMissingParameter) {
    open_display();
    Bytes hundred(100, 0xA6);
    Bytes param_last(100, 0xA4);
    param_last[63] = 0x82;
    struct Case {
        Bytes in;
        long result;
    } cases[] = {
        {{0x81, 0x20, 0xA4, 0xA6, 0x81}, 4},
        {{0xA4}, 1},
        {{0x85}, 0},
        {{0x84, 0x07}, 2},
        {hundred, 64},
        {param_last, 63},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.size());
        kstub::clear_spi_transfers();
        ASSERT_EQ(kstub::write(file_, c.in.data(), c.in.size()), c.result);
        std::vector<Bytes> expected;
        for (long i = 0; i < c.result; ++i) expected.push_back({c.in[i]});
        EXPECT_EQ(sent(), expected);
        for (const auto &t : kstub::spi_transfers()) EXPECT_EQ(t.lines.at(kA0), 0);
    }
}

TEST_F(DisplayDriverTest, WriteIgnoresTransferErrorsAndRefusesABadBuffer) {
    open_display();
    const uint8_t cmds[] = {0xA4, 0xA6, 0xAF};
    kstub::fail("spi_transfer", -EIO, 1);
    EXPECT_EQ(kstub::write(file_, cmds, sizeof(cmds)), 3);
    EXPECT_THAT(sent(), ElementsAre(Bytes{0xA4}, Bytes{0xAF}));

    kstub::clear_spi_transfers();
    kstub::user_fault(cmds + 1, 1);
    EXPECT_EQ(kstub::write(file_, cmds, sizeof(cmds)), -EFAULT);
    EXPECT_TRUE(sent().empty());
}

TEST_F(DisplayDriverTest, LoadFrameSendsEachPageOfTheDefaultWindow) {
    open_display();
    std::array<uint8_t, 720> frame;
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(ioctl(kLoadFrame, frame.data()), 0);

    auto transfers = kstub::spi_transfers();
    ASSERT_EQ(transfers.size(), 8u * 4);
    for (size_t page = 0; page < 8; ++page) {
        SCOPED_TRACE(page);
        const auto *t = &transfers[page * 4];
        EXPECT_EQ(t[0].tx, Bytes{static_cast<uint8_t>(0xB0 | page)});
        EXPECT_EQ(t[1].tx, Bytes{0x10});
        EXPECT_EQ(t[2].tx, Bytes{0x00});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i].lines.at(kA0), 0);
        EXPECT_EQ(t[3].tx, Bytes(frame.begin() + page * 80, frame.begin() + page * 80 + 80));
        EXPECT_EQ(t[3].lines.at(kA0), 1);
    }
}

TEST_F(DisplayDriverTest, ClearSendsOnlyThePagesAndColumnsOfTheWindow) {
    open_display();
    const Window w{10, 8, 30, 24};
    ASSERT_EQ(ioctl(kSetWindow, w.data()), 0);
    EXPECT_EQ(get_window(), w);
    ASSERT_EQ(ioctl(kClear, 0UL), 0);
    EXPECT_THAT(sent(), ElementsAre(Bytes{0xB1}, Bytes{0x10}, Bytes{0x0A}, Bytes(20, 0), Bytes{0xB2},
                                    Bytes{0x10}, Bytes{0x0A}, Bytes(20, 0)));
}

TEST_F(DisplayDriverTest, WindowsInsideTheFrameBufferAreAccepted) {
    open_display();
    std::array<uint8_t, 720> frame;
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    struct Case {
        Window w;
        std::vector<unsigned> pages;
        size_t bytes;
    } cases[] = {
        {{0, 0, 80, 79}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 80},  // the ninth page needs row end 72 or more
        {{0, 0, 80, 72}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 80},
        {{79, 64, 80, 79}, {8}, 1},
        {{80, 0, 80, 16}, {0, 1}, 0},
        {{0, 40, 80, 8}, {}, 0},  // row start past row end: nothing to send
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.w));
        ASSERT_EQ(ioctl(kSetWindow, c.w.data()), 0);
        kstub::clear_spi_transfers();
        ASSERT_EQ(ioctl(kLoadFrame, frame.data()), 0);
        auto transfers = kstub::spi_transfers();
        ASSERT_EQ(transfers.size(), c.pages.size() * 4u);
        for (size_t i = 0; i < c.pages.size(); ++i) {
            size_t page = c.pages[i];
            EXPECT_EQ(transfers[i * 4].tx, Bytes{static_cast<uint8_t>(0xB0 | page)});
            const uint8_t *from = frame.data() + page * 80 + c.w[0];
            EXPECT_EQ(transfers[i * 4 + 3].tx, Bytes(from, from + c.bytes));
        }
    }
}

TEST_F(DisplayDriverTest, WindowsReachingOutsideTheFrameBufferAreRefused) {
    open_display();
    const Window good{10, 8, 30, 24};
    ASSERT_EQ(ioctl(kSetWindow, good.data()), 0);
    const Window bad[] = {
        {-1, 0, 80, 65}, {0, 0, 81, 65},      {41, 0, 40, 65},    {0, -8, 80, 65},
        {0, 0, 80, 80},  {0, 0, 80, INT_MAX}, {INT_MIN, 0, 0, 8}, {0, 0, INT_MAX, 8},
    };
    for (const Window &w : bad) {
        SCOPED_TRACE(::testing::PrintToString(w));
        EXPECT_EQ(ioctl(kSetWindow, w.data()), -EINVAL);
        EXPECT_EQ(get_window(), good);
    }
    kstub::clear_spi_transfers();
    ASSERT_EQ(ioctl(kClear, 0UL), 0);
    EXPECT_EQ(sent().size(), 8u);
}

TEST_F(DisplayDriverTest, OpenResetsTheWindow) {
    open_display();
    EXPECT_EQ(get_window(), (Window{0, 0, 80, 65}));
    const Window w{1, 2, 3, 4};
    ASSERT_EQ(ioctl(kSetWindow, w.data()), 0);
    ASSERT_EQ(kstub::release(file_), 0);
    ASSERT_EQ(kstub::open(kNode, &file_), 0);
    EXPECT_EQ(get_window(), (Window{0, 0, 80, 65}));
}

TEST_F(DisplayDriverTest, BacklightAndNop) {
    open_display();
    EXPECT_EQ(ioctl(kBacklight, 0UL), 0);
    EXPECT_EQ(kstub::gpio_line(kLight).value, 0);
    EXPECT_EQ(ioctl(kBacklight, 7UL), 0);
    EXPECT_EQ(kstub::gpio_line(kLight).value, 1);
    EXPECT_EQ(ioctl(kNop, 12345UL), 0);
    EXPECT_TRUE(kstub::spi_transfers().empty());
}

TEST_F(DisplayDriverTest, IoctlErrors) {
    open_display();
    EXPECT_EQ(ioctl(0x40016501, 0UL), -ENOTTY);  // type 'e'
    EXPECT_EQ(ioctl(0x40016407, 0UL), -ENXIO);
    EXPECT_EQ(ioctl(0x80016401, 0UL), -ENXIO);  // number 1 with another direction
    for (unsigned cmd : {kLoadFrame, kGetWindow, kSetWindow}) EXPECT_EQ(ioctl(cmd, nullptr), -EINVAL) << cmd;

    std::array<uint8_t, 720> frame{};
    kstub::kernel_range(frame.data(), frame.size());
    EXPECT_EQ(ioctl(kGetWindow, frame.data()), -EFAULT);
    EXPECT_EQ(ioctl(kLoadFrame, frame.data()), -EFAULT);
    EXPECT_TRUE(kstub::spi_transfers().empty());
}

TEST_F(DisplayDriverTest, FailedCopiesGiveEFAULT) {
    open_display();
    std::array<uint8_t, 720> frame;
    frame.fill(0xFF);
    kstub::user_fault(frame.data() + 700, 20);
    EXPECT_EQ(ioctl(kLoadFrame, frame.data()), -EFAULT);
    EXPECT_TRUE(kstub::spi_transfers().empty());

    // A window that cannot be read in leaves a zero window behind; one that cannot be handed out
    // is reported, not passed off as success.
    Window w{1, 2, 3, 4};
    kstub::user_fault(&w[3], 4);
    EXPECT_EQ(ioctl(kSetWindow, w.data()), -EFAULT);
    EXPECT_EQ(get_window(), (Window{0, 0, 0, 0}));
    EXPECT_EQ(ioctl(kGetWindow, w.data()), -EFAULT);
}

TEST_F(DisplayDriverTest, FlushStopsAtTheFirstFailedTransfer) {
    open_display();
    kstub::fail("spi_transfer", -EIO, 5);
    EXPECT_EQ(ioctl(kClear, 0UL), -EIO);
    EXPECT_EQ(sent().size(), 5u);
}

TEST_F(DisplayDriverTest, VerboseFlushPrintsOnePageLine) {
    open_display();
    ASSERT_EQ(ioctl(kClear, 0UL), 0);
    for (const auto &l : kstub::log()) EXPECT_NE(l.text.rfind("SPI(", 0), 0u) << l.text;

    ASSERT_EQ(kstub::set_param("ostrel_display", "verbose_spi", "1"), 0);
    kstub::clear_log();
    const Window w{0, 0, 3, 16};
    ASSERT_EQ(ioctl(kSetWindow, w.data()), 0);
    std::array<uint8_t, 720> frame{};
    frame[0] = 0x5A;
    frame[81] = 0xC3;
    ASSERT_EQ(ioctl(kLoadFrame, frame.data()), 0);
    auto log = kstub::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, '6');
    EXPECT_EQ(log[0].text, "SPI(0): 5a 00 00 \n");
    EXPECT_EQ(log[1].text, "SPI(1): 00 c3 00 \n");
}

TEST_F(DisplayDriverTest, PollIsAlwaysWritable) {
    open_display();
    EXPECT_EQ(kstub::poll(file_), 0x004u | 0x100u);  // EPOLLOUT | EPOLLWRNORM
}

TEST_F(DisplayDriverTest, RemovalWhileOpenShutsTheFileDownAndTheLastReleaseFreesIt) {
    open_display();
    kstub::spi_remove_device(spi_);
    spi_ = nullptr;
    EXPECT_FALSE(kstub::node_exists(kNode));
    EXPECT_FALSE(kstub::gpio_line(kA0).requested);
    EXPECT_GT(kstub::live_allocations(), 0);  // the open file still holds the state

    const uint8_t cmd = 0xA4;
    EXPECT_EQ(kstub::write(file_, &cmd, 1), -ESHUTDOWN);
    EXPECT_EQ(kstub::poll(file_), 0x008u | 0x010u);  // EPOLLERR | EPOLLHUP
    EXPECT_EQ(ioctl(kClear, 0UL), -ESHUTDOWN);
    EXPECT_EQ(ioctl(kNop, 0UL), -ESHUTDOWN);
    EXPECT_TRUE(kstub::spi_transfers().empty());

    // The bus is given back at release even though the device is gone.
    EXPECT_TRUE(kstub::spi_bus_locked(ctlr_));
    ASSERT_EQ(kstub::release(file_), 0);
    EXPECT_FALSE(kstub::spi_bus_locked(ctlr_));
    EXPECT_EQ(kstub::live_allocations(), 0);
}

// The device removed and probed again while its old file still holds the bus: the new opener
// waits for the bus, and the old file's release gives it back instead of waiting for the opener.
TEST_F(DisplayDriverTest, OpenAfterARebindWaitsForTheBusTheOldFileStillHolds) {
    open_display();
    kstub::spi_remove_device(spi_);
    ASSERT_EQ(probe(), 0);

    kstub::File second;
    auto opener = std::async(std::launch::async, [&] { return kstub::open(kNode, &second); });
    for (int i = 0; i < 5000 && kstub::spi_bus_waiters() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kstub::spi_bus_waiters(), 1);
    ASSERT_EQ(kstub::release(file_), 0);
    EXPECT_EQ(opener.get(), 0);
    EXPECT_EQ(kstub::spi_transfers().size(), 32u);  // the new device's start-up
    EXPECT_TRUE(kstub::spi_bus_locked(ctlr_));
    ASSERT_EQ(kstub::release(second), 0);
}

// The last release runs while remove is on its way to device_list_lock: the state is freed once.
TEST_F(DisplayDriverTest, ReleaseDuringRemoveFreesTheStateOnce) {
    open_display();
    kstub::before_next_mutex_lock([this] { EXPECT_EQ(kstub::release(file_), 0); });
    kstub::spi_remove_device(spi_);
    spi_ = nullptr;
    EXPECT_FALSE(kstub::spi_bus_locked(ctlr_));
    EXPECT_EQ(kstub::live_allocations(), 0);
}

TEST_F(DisplayDriverTest, SuspendAndResumeLeaveThePanelAlone) {
    open_display();
    for (const char *op : {"suspend", "resume", "freeze", "thaw", "poweroff", "restore"})
        EXPECT_EQ(kstub::spi_pm(spi_, op), 0) << op;
    EXPECT_TRUE(kstub::trace().empty());
    EXPECT_EQ(kstub::gpio_line(kLight).value, 1);
}

TEST_F(DisplayDriverTest, ProbeFailuresLeaveNothingBehind) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {"state allocation", [] { kstub::fail("kmalloc", -ENOMEM); }, -ENOMEM, {}},
        {"node", [] { kstub::fail("device_create", -EEXIST); }, -EEXIST, {}},
        {"missing light",
         [] { kstub::dt_set_gpio(kDt, "gpio-light", -ENOENT); },
         -ENODEV,
         {"DT: Failed to get pdata\n"}},
        {"A0 out of range",
         [] { kstub::dt_set_gpio(kDt, "gpio-lcda0", 256); },
         -ENODEV,
         {"DT: Failed to get pdata\n"}},
        {"GPIO record",
         [] { kstub::fail("kmalloc", -ENOMEM, 1); },
         -ENODEV,
         {"DT: kzalloc failed\n", "DT: Failed to get pdata\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kstub::clear_log();
        c.arrange();
        EXPECT_EQ(probe(), c.result);
        EXPECT_FALSE(kstub::spi_bound(spi_));
        EXPECT_FALSE(kstub::node_exists(kNode));
        EXPECT_FALSE(kstub::gpio_line(kLoop).requested);
        EXPECT_EQ(kstub::live_allocations(), 0);
        std::vector<std::string> lines;
        for (const auto &l : kstub::log()) {
            EXPECT_EQ(l.level, '3');
            lines.push_back(l.text);
        }
        EXPECT_EQ(lines, c.log);
        kstub::spi_remove_device(spi_);
        spi_ = nullptr;
        kstub::dt_set_gpio(kDt, "gpio-light", kLight);
        kstub::dt_set_gpio(kDt, "gpio-lcda0", kA0);
    }
}

TEST_F(DisplayDriverTest, FailedLineRequestSkipsTheRestButTheDisplayStillWorks) {
    kstub::fail("gpio_request", -EBUSY, 1);
    ASSERT_EQ(probe(), 0);
    EXPECT_TRUE(kstub::gpio_line(kLoop).requested);
    EXPECT_FALSE(kstub::gpio_line(kLight).requested);
    EXPECT_FALSE(kstub::gpio_line(kA0).requested);
    ASSERT_EQ(kstub::open(kNode, &file_), 0);
    EXPECT_EQ(ioctl(kBacklight, 1UL), 0);
    EXPECT_EQ(ioctl(kClear, 0UL), 0);
}

TEST_F(DisplayDriverTest, PlatformDataGivesTheLinesWithoutADeviceTree) {
    PlatformData pdata{30, 31, 32};
    ASSERT_EQ(probe("", &pdata), 0);
    EXPECT_EQ(kstub::gpio_line(31).label, "display light");
    EXPECT_EQ(kstub::gpio_line(32).label, "display lcdA0");
    kstub::spi_remove_device(spi_);
    spi_ = nullptr;

    EXPECT_EQ(probe("", nullptr), -ENODEV);
}

TEST_F(DisplayDriverTest, WritesMayRunBesideAFlush) {
    open_display();
    std::thread flusher([this] {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(ioctl(kClear, 0UL), 0);
    });
    const uint8_t cmds[] = {0xA4, 0xA6};
    for (int i = 0; i < 50; ++i) EXPECT_EQ(kstub::write(file_, cmds, sizeof(cmds)), 2);
    flusher.join();
    EXPECT_EQ(sent().size(), 20u * 8 * 4 + 50 * 2);
}

class DisplayDriverLoadTest : public ::testing::Test {
  protected:
    void SetUp() override { kstub::reset(); }
    void TearDown() override { EXPECT_THAT(kstub::leftovers(), IsEmpty()); }
};

TEST_F(DisplayDriverLoadTest, LoadFailuresUnwindWhatWasRegistered) {
    for (const char *call : {"register_chrdev", "class_create", "spi_register_driver"}) {
        SCOPED_TRACE(call);
        kstub::fail(call, -EBUSY);
        EXPECT_EQ(kstub::load_module("ostrel_display"), -EBUSY);
        EXPECT_THAT(kstub::leftovers(), IsEmpty());
    }
}

TEST_F(DisplayDriverLoadTest, ModuleIsHeldWhileTheDeviceIsOpen) {
    ASSERT_EQ(kstub::load_module("ostrel_display"), 0);
    kstub::dt_set_gpio(kDt, "gpio-loop", kLoop);
    kstub::dt_set_gpio(kDt, "gpio-light", kLight);
    kstub::dt_set_gpio(kDt, "gpio-lcda0", kA0);
    spi_controller *ctlr = kstub::spi_add_controller(1);
    int result = -1;
    spi_device *spi = kstub::spi_add_device(ctlr, "displaylcd", kDt, nullptr, &result);
    ASSERT_EQ(result, 0);
    kstub::File f;
    ASSERT_EQ(kstub::open(kNode, &f), 0);
    EXPECT_EQ(kstub::unload_module("ostrel_display"), -EBUSY);
    ASSERT_EQ(kstub::release(f), 0);
    // Unloading unbinds the device; the device itself stays on its bus.
    EXPECT_EQ(kstub::unload_module("ostrel_display"), 0);
    EXPECT_FALSE(kstub::spi_bound(spi));
    kstub::spi_remove_device(spi);
    kstub::spi_remove_controller(ctlr);
}

}  // namespace
