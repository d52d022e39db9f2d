// Concurrency stress on open channels: hot-plug callbacks that close the last USB channel, two
// threads exchanging on one shared handle, and waits that a close from another thread must end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/model.h"
#include "sim/terminal.h"
#include "sim/uevent.h"
#include "stress_util.h"
#include "tests/support/hotplug.h"
#include "tests/support/thread_state.h"
#include "tests/support/usb_descriptor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stress::ProcessCounts;
using stress::RunBounded;
using stress::Scaled;

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The application's own plug-out callback: it closes the channel it was given, the last one open,
// from the monitor thread.
std::atomic<usbapi_device *> g_app_channel{nullptr};
std::atomic<int> g_app_closed{0};

void CloseFromCallback(int, int, const char *) {
    if (usbapi_device *channel = g_app_channel.exchange(nullptr)) {
        usbapi_close(channel);
        g_app_closed.fetch_add(1);
    }
}

TEST(ChannelStress, HotplugCallbackClosesTheLastUsbChannel) {
    sim::Terminal terminal;
    auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0002, "Display", "Torvi", "D1"));
    const std::string remove = torvi_test::RemoveMessage(*dev);
    const ProcessCounts before;
    const int rounds = Scaled(500);
    RunBounded("hot-plug close rounds", 120s, [&] {
        for (int i = 0; i < rounds; ++i) {
            usbapi_device *channel = usbapi_open_vid_pid_class(0x1234, 0x0002, 3);
            ASSERT_NE(channel, nullptr) << "round " << i;
            switch (i % 3) {
                case 0:  // the library's own handler closes it; the application releases it after
                    terminal.SendUevent(remove);
                    ASSERT_TRUE(WaitUntil([&] { return usbapi_isOpen(channel) == 0; }, 5000ms))
                        << "round " << i;
                    usbapi_close(channel);
                    break;
                case 1:  // the application releases it while the handler may be closing it
                    terminal.SendUevent(remove);
                    usbapi_close(channel);
                    break;
                default:  // the application's callback closes and releases it on the monitor thread
                    g_app_channel = channel;
                    __atomic_store_n(&plugout_cb, &CloseFromCallback, __ATOMIC_RELEASE);
                    const int closed = g_app_closed.load();
                    terminal.SendUevent(remove);
                    ASSERT_TRUE(WaitUntil([&] { return g_app_closed.load() != closed; }, 5000ms))
                        << "round " << i;
                    break;
            }
        }
    });
    // The monitor stops with the last channel, also when that stop ran on the monitor thread.
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
    EXPECT_EQ(__atomic_load_n(&plugout_cb, __ATOMIC_ACQUIRE), nullptr);
}

TEST(ChannelStress, TwoThreadsOnOneRegistryHandleEachGetTheirOwnReplies) {
    sim::Terminal terminal;
    auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0003, "Reader", "Torvi", "R1"));
    terminal.Attach<sim::EchoModel>(*dev, 0);
    const ProcessCounts before;
    const int per_thread = Scaled(10000) / 2;
    std::atomic<int> mismatched{0};
    std::atomic<int> failed{0};
    io_device *handles[2] = {nullptr, nullptr};
    RunBounded("shared handle exchanges", 240s, [&] {
        auto exchanges = [&](int who) {
            AL_Device d = torvi_test::UsbDescriptor(*dev, torvi_test::HidMode(AL_REQUEST_HID));
            io_device *handle = AL_RequestDevice(&d, AL_REQUEST_HID);
            handles[who] = handle;
            if (handle == nullptr) {
                failed.fetch_add(per_thread);
                return;
            }
            for (int n = 0; n < per_thread; ++n) {
                uint8_t request[8] = {static_cast<uint8_t>(0xA0 + who)};
                std::memcpy(request + 1, &n, sizeof n);
                uint8_t reply[64] = {};
                io_lock(handle);
                const bool sent =
                    io_write(handle, request, sizeof request) == static_cast<int>(sizeof request);
                const bool came = sent && io_pollin(handle, 2000) > 0;
                const int got = came ? io_read(handle, reply, sizeof reply) : -1;
                io_unlock(handle);
                if (got != static_cast<int>(sizeof request)) {
                    failed.fetch_add(1);
                } else if (std::memcmp(reply, request, sizeof request) != 0) {
                    mismatched.fetch_add(1);
                }
            }
            AL_ReleaseDevice(handle);
        };
        std::thread a(exchanges, 0);
        std::thread b(exchanges, 1);
        a.join();
        b.join();
    });
    EXPECT_NE(handles[0], nullptr);
    EXPECT_EQ(handles[0], handles[1]) << "the registry did not share the handle";
    EXPECT_EQ(failed.load(), 0) << "exchanges without their reply";
    EXPECT_EQ(mismatched.load(), 0) << "replies that reached the other thread";
    std::printf("%d exchanges on one shared handle\n", 2 * per_thread);
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
}

// Runs `wait` on a thread, closes from this thread once the waiter is inside its wait, and returns
// how long after the close the wait returned (or -1 ms for a wait that returned something other
// than -1). A wait that does not return within seconds ends the process.
struct WaitFigures {
    int rounds = 0;
    int late = 0;  // returned more than 100 ms after the close
    std::chrono::microseconds worst{0};
    std::vector<std::chrono::microseconds> all;
};

void CloseWhileWaiting(const std::function<int()> &wait, const std::function<void()> &close,
                       WaitFigures &figures) {
    std::promise<int> waiter_tid;
    std::promise<Clock::time_point> returned;
    std::future<Clock::time_point> when = returned.get_future();
    int result = 0;
    std::thread waiter([&] {
        waiter_tid.set_value(torvi_test::current_tid());
        result = wait();
        returned.set_value(Clock::now());
    });
    // Close only once the waiter sleeps inside its wait: a close that came first would end a call
    // not yet made (for a serial line, on a port already freed).
    EXPECT_TRUE(torvi_test::wait_until_asleep(waiter_tid.get_future().get(), "futex"))
        << "round " << figures.rounds << ": the waiter never waited";
    const Clock::time_point closed_at = Clock::now();
    close();
    if (when.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "a waiting pollin did not return within 10 s of the close\n");
        std::abort();
    }
    waiter.join();
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(when.get() - closed_at);
    EXPECT_EQ(result, -1) << "round " << figures.rounds;
    ++figures.rounds;
    figures.all.push_back(after);
    figures.worst = std::max(figures.worst, after);
    if (after > 100ms) ++figures.late;
}

void Report(const char *what, WaitFigures &figures) {
    std::sort(figures.all.begin(), figures.all.end());
    const auto median =
        figures.all.empty() ? std::chrono::microseconds(0) : figures.all[figures.all.size() / 2];
    std::printf("%s: %d waits, median %lld us, worst %lld us after the close, %d later than 100 ms\n", what,
                figures.rounds, static_cast<long long>(median.count()),
                static_cast<long long>(figures.worst.count()), figures.late);
    testing::Test::RecordProperty(std::string(what) + "_late", figures.late);
    testing::Test::RecordProperty(std::string(what) + "_worst_us", static_cast<int>(figures.worst.count()));
}

TEST(ChannelStress, WaitingPollinReturnsWhenTheUsbChannelCloses) {
    sim::Terminal terminal;
    auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0004, "Printer", "Torvi", "P1"));
    const ProcessCounts before;
    WaitFigures figures;
    const int rounds = Scaled(1000);
    RunBounded("USB pollin rounds", 240s, [&] {
        for (int i = 0; i < rounds; ++i) {
            const AL_Device d = torvi_test::UsbDescriptor(*dev, torvi_test::HidMode(AL_REQUEST_HID));
            io_device *handle = io_open(&d);
            ASSERT_NE(handle, nullptr) << "round " << i;
            // The channel is closed by the unplug handler, as for an unplug; the handle stays valid.
            CloseWhileWaiting([&] { return io_pollin(handle, -1); },
                              [&] { usb_plugout(dev->bus(), dev->number()); }, figures);
            EXPECT_EQ(io_isOpen(handle), 0);
            io_close(handle);
            if (testing::Test::HasFailure()) return;
        }
    });
    Report("usb", figures);
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
}

TEST(ChannelStress, WaitingPollinReturnsWhenTheSerialLineCloses) {
    sim::Terminal terminal;
    auto peer = terminal.AddSerial("/dev/ttyS1");
    const ProcessCounts before;
    WaitFigures figures;
    const int rounds = Scaled(1000);
    RunBounded("serial pollin rounds", 240s, [&] {
        for (int i = 0; i < rounds; ++i) {
            serialport_device *port = serialport_open("/dev/ttyS1", nullptr);
            ASSERT_NE(port, nullptr) << "round " << i;
            CloseWhileWaiting([&] { return serialport_pollin(port, -1); }, [&] { serialport_close(port); },
                              figures);
            if (testing::Test::HasFailure()) return;
        }
    });
    Report("serial", figures);
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
}

}  // namespace
