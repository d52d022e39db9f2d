// Open, an exchange in flight, unplug in the middle of it, close: a thousand times on a HID channel
// and on a serial line. Nothing may crash, and the process's descriptors and threads (and, in the
// sanitizer build, its heap) must be back where they started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "TorviPeripheral.h"
#include "sim/model.h"
#include "sim/terminal.h"
#include "stress_util.h"
#include "tests/support/usb_descriptor.h"

namespace {

using namespace std::chrono_literals;
using stress::ProcessCounts;
using stress::RunBounded;
using stress::Scaled;

// Records requests and never answers: every exchange stays in flight until the unplug.
class SilentModel : public sim::DeviceModel {
  public:
    using DeviceModel::DeviceModel;
    // Stop() runs here, while the object is still a SilentModel: once the base destructor has
    // begun, a virtual call to Reply no longer reaches this override.
    ~SilentModel() override { Stop(); }

  protected:
    std::optional<sim::Bytes> Reply(const sim::Request &) override { return std::nullopt; }
};

// Only the arrival of these bytes matters: SilentModel gives no reply whatever they hold.
const uint8_t kRequest[8] = {0x20, 0x01, 0x02, 0x00, 0xFC, 0x03, 0x00, 0x00};

TEST(UnplugStress, HidChannelUnpluggedInMidExchange) {
    sim::Terminal terminal;
    // Counted after the terminal exists and before the first plug; the terminal is still alive at
    // the final checks, so what it already holds is in both counts.
    const ProcessCounts before;
    // Scaled divides by TORVI_STRESS_DIVISOR but never goes below one: a divisor of 20 gives 50
    // cycles, one of 2000 gives 1.
    const int cycles = Scaled(1000);
    int pollin_closed = 0;
    const auto start = std::chrono::steady_clock::now();
    RunBounded("HID unplug cycles", 240s, [&] {
        for (int i = 0; i < cycles; ++i) {
            auto dev = terminal.Plug(sim::HidDeviceSpec(0x1234, 0x0001, "Reader", "Torvi", "R1"));
            auto &model = terminal.Attach<SilentModel>(*dev, 0);
            AL_Device d = torvi_test::UsbDescriptor(*dev);
            io_device *handle = AL_RequestDevice(&d, AL_REQUEST_HID);
            // A failure here returns from the lambda only, so the checks after RunBounded still
            // run; it stands before the unplugger starts, since leaving with an unjoined
            // std::thread would terminate the process.
            ASSERT_NE(handle, nullptr) << "cycle " << i;
            // The device goes away once the request has reached it, while the reply is awaited.
            std::thread unplugger([&] {
                if (model.WaitForRequests(1, 5000ms)) terminal.Unplug(dev);
            });
            io_lock(handle);
            EXPECT_EQ(io_write(handle, kRequest, sizeof kRequest), static_cast<int>(sizeof kRequest));
            const int waited = io_pollin(handle, 5000);
            uint8_t reply[64];
            const int got = io_read(handle, reply, sizeof reply);
            io_unlock(handle);
            // Joined before the release and the end of the cycle, as the thread uses dev and model
            // by reference; after this, an Unplug it began has returned.
            unplugger.join();
            EXPECT_EQ(waited, -1) << "cycle " << i << ": the wait did not see the unplug";
            EXPECT_EQ(got, -1) << "cycle " << i;
            EXPECT_EQ(io_isOpen(handle), 0) << "cycle " << i;
            pollin_closed += waited == -1 ? 1 : 0;
            // The handle outlives its closed channel: it must still be released, and the release
            // must report 0.
            EXPECT_EQ(AL_ReleaseDevice(handle), 0);
            // Ends the run at the first bad cycle instead of repeating its failure for the rest.
            if (testing::Test::HasFailure()) return;
        }
    });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("cycles", cycles);
    RecordProperty("milliseconds", static_cast<int>(took.count()));
    std::printf("HID: %d cycles in %lld ms, %d waits ended by the unplug\n", cycles,
                static_cast<long long>(took.count()), pollin_closed);
    // Threads may still be ending, so their count gets up to 5 s to fall back; the descriptors are
    // counted once, after that wait.
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
}

TEST(UnplugStress, SerialLineHungUpInMidExchange) {
    sim::Terminal terminal;
    const ProcessCounts before;
    const int cycles = Scaled(1000);
    const auto start = std::chrono::steady_clock::now();
    RunBounded("serial unplug cycles", 240s, [&] {
        for (int i = 0; i < cycles; ++i) {
            auto peer = terminal.AddSerial("/dev/ttyUSB0");
            auto &model = terminal.Attach<SilentModel>(*peer);
            AL_Device d{};
            d.kind = AL_DEVICE_SERIAL;
            std::strcpy(d.info.serial.path, "/dev/ttyUSB0");
            d.info.serial.baud = 38400;
            io_device *handle = AL_RequestDevice(&d, AL_REQUEST_PRINTER);
            ASSERT_NE(handle, nullptr) << "cycle " << i;
            std::thread unplugger([&] {
                if (model.WaitForRequests(1, 5000ms)) terminal.RemoveSerial(peer);
            });
            io_lock(handle);
            EXPECT_EQ(io_write(handle, kRequest, sizeof kRequest), static_cast<int>(sizeof kRequest));
            // A hung-up line does not close the channel: the exchange ends with its time-out.
            const int waited = io_pollin(handle, 5);
            io_unlock(handle);
            // The next cycle adds the same path again, so RemoveSerial must have returned by then.
            unplugger.join();
            // The short wait may end before or after the removal, so both 0 and a negative result
            // pass; only a positive one fails.
            EXPECT_LE(waited, 0) << "cycle " << i << ": a reply came from a silent device";
            EXPECT_EQ(AL_ReleaseDevice(handle), 0);
            if (testing::Test::HasFailure()) return;
        }
    });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("cycles", cycles);
    RecordProperty("milliseconds", static_cast<int>(took.count()));
    std::printf("serial: %d cycles in %lld ms\n", cycles, static_cast<long long>(took.count()));
    EXPECT_TRUE(sim::WaitForThreadCount(before.threads, 5s)) << "threads left running";
    EXPECT_EQ(sim::CountOpenFds(), before.fds) << "descriptors left open";
}

}  // namespace
