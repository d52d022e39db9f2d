// The library on a simulated terminal that behaves as the board does where a kinder one would hide
// faults: serial lines deliver a few bytes per read at their speed, raw HID nodes one report per
// read, device numbers go round the bus, and HID interfaces have a hiddev node beside the raw one.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/terminal.h"
#include "tests/support/usb_descriptor.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Bytes Pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return out;
}

struct SerialCloser {
    void operator()(serialport_device *port) const { serialport_close(port); }
};
using SerialPort = std::unique_ptr<serialport_device, SerialCloser>;

SerialPort OpenLine(const char *path, int speed) {
    const serialport_info settings = {speed, 8, 0, 1, 0};
    return SerialPort(serialport_open(path, &settings));
}

// Collects from the port chunk by chunk until `size` bytes came or nothing more arrives (a read
// of the oldest chunk's length pauses only for that chunk's time on the line).
Bytes Collect(serialport_device *port, size_t size) {
    Bytes got;
    int waiting = 0;
    while (got.size() < size && (waiting = serialport_pollin(port, 2000)) > 0) {
        uint8_t buffer[2048];
        int n = serialport_read(port, buffer, static_cast<unsigned>(waiting));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// A 600-byte burst on a 9600 line arrives 2 bytes per read; collected after the pause of a
// 1024-byte read, only the newest 100 chunks are still queued: the last 200 bytes.
TEST(PacedSerialLine, ABurstCollectedLateKeepsItsNewestHundredChunks) {
    sim::Terminal term;
    auto peer = term.AddSerial("/dev/ttyS1");
    SerialPort port = OpenLine("/dev/ttyS1", 9600);
    ASSERT_NE(port, nullptr);
    const Bytes burst = Pattern(600);
    sim::Pacing pacing;
    pacing.reader_wait = 20s;  // a slow build's receive thread still reads every piece on its own
    ASSERT_TRUE(peer->WritePaced(burst, pacing));
    ASSERT_TRUE(WaitUntil([&] { return peer->InputDrained(); }));

    uint8_t buffer[1024];
    int n = serialport_read(port.get(), buffer, sizeof buffer);
    ASSERT_EQ(n, 200);
    EXPECT_EQ(Bytes(buffer, buffer + n), Bytes(burst.end() - 200, burst.end()));
}

// A model on a serial line answers at the speed the library set, in pieces of what the line carries
// in about 2 ms: the oldest queued chunk is one piece.
TEST(PacedSerialLine, AModelAnswersInPiecesOfTheLineSpeed) {
    struct Case {
        int speed;
        int piece;
    };
    for (Case c : {Case{9600, 2}, Case{19200, 4}, Case{57600, 12}}) {
        SCOPED_TRACE(c.speed);
        sim::Terminal term;
        auto peer = term.AddSerial("/dev/ttyS1");
        const Bytes reply = Pattern(40);
        auto &model = term.Attach<sim::FunctionModel>(*peer, [&](const sim::Request &) { return reply; });
        EXPECT_EQ(model.delivery(), sim::Delivery::Paced);
        SerialPort port = OpenLine("/dev/ttyS1", c.speed);
        ASSERT_NE(port, nullptr);
        const uint8_t ask = 0x05;
        ASSERT_EQ(serialport_write(port.get(), &ask, 1), 1);
        EXPECT_EQ(serialport_pollin(port.get(), 2000), c.piece);
        EXPECT_EQ(Collect(port.get(), reply.size()), reply);
    }
}

struct UsbCloser {
    void operator()(usbapi_device *device) const { usbapi_close(device); }
};
using UsbChannel = std::unique_ptr<usbapi_device, UsbCloser>;

// Reports sent back to back reach the library one per read: io_pollin gives the first report's
// length, and after 101 of them the first (the only long one) is dropped by the 100-chunk bound,
// so that the queue holds exactly the other 100.
TEST(HidReports, ArriveOneReportPerReadUnderTheChunkBound) {
    for (bool through_model : {true, false}) {
        SCOPED_TRACE(through_model ? "model" : "node");
        sim::Terminal term;
        auto dev = term.Plug(sim::HidDeviceSpec(0x1234, 0x0041, "Reader", "Torvi", "R1"));
        auto &model = term.Attach<sim::FunctionModel>(
            *dev, 0, [](const sim::Request &) { return std::optional<Bytes>(); });
        EXPECT_EQ(model.delivery(), sim::Delivery::ReportPerRead);
        const AL_Device descriptor = torvi_test::UsbDescriptor(*dev, torvi_test::HidMode(1));
        io_device *handle = io_open(&descriptor);
        ASSERT_NE(handle, nullptr);
        auto send = [&](const Bytes &payload, int id) {
            if (through_model) return model.Send(payload, id);
            Bytes report(payload.size() + 1, static_cast<uint8_t>(id));
            std::copy(payload.begin(), payload.end(), report.begin() + 1);
            return dev->Interface(0)->WriteReport(report);
        };
        // A model pads each report to its ID's declared size; a test writing reports itself does not.
        const size_t long_size = through_model ? 17 : 10, short_size = through_model ? 9 : 3;
        ASSERT_TRUE(send(Pattern(9), 0x51));
        EXPECT_EQ(io_pollin(handle, 2000), static_cast<int>(long_size));
        for (int i = 1; i <= 100; ++i) ASSERT_TRUE(send({static_cast<uint8_t>(i), 0xee}, 0x50));
        ASSERT_TRUE(WaitUntil([&] { return io_pollin(handle, 0) == static_cast<int>(short_size); }));

        // The 100 chunks whole, with only the first one's report ID taken off.
        uint8_t buffer[2048];
        const int total = static_cast<int>(100 * short_size - 1);
        ASSERT_EQ(io_read(handle, buffer, sizeof buffer), total);
        Bytes expected;
        for (int i = 1; i <= 100; ++i) {
            Bytes report(short_size, 0);
            report[0] = 0x50;
            report[1] = static_cast<uint8_t>(i);
            report[2] = 0xee;
            expected.insert(expected.end(), report.begin(), report.end());
        }
        EXPECT_EQ(Bytes(buffer, buffer + total), Bytes(expected.begin() + 1, expected.end()));
        io_close(handle);
    }
}

// A replugged device gets a new number, as the kernel hands them out round the bus: the late
// "remove" of the device it replaces leaves its channel open, and the old device's descriptor no
// longer opens anything.
TEST(DeviceNumbers, AReplugGetsANewNumberThatTheOldDevicesTracesMiss) {
    sim::Terminal term;
    const sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x0042, "Display", "Torvi", "D1");
    auto old = term.Plug(desc);
    const AL_Device stale = torvi_test::UsbDescriptor(*old, 0xFF03);
    const std::string late_remove = term.UsbDeviceUevent(*old, "remove");
    sim::Terminal::UnplugOptions quiet;
    quiet.send_uevents = false;
    ASSERT_TRUE(term.Unplug(old, quiet));
    auto fresh = term.Plug(desc);
    EXPECT_NE(fresh->number(), old->number());
    EXPECT_EQ(fresh->name(), old->name());

    UsbChannel channel(usbapi_open_vid_pid_class(0x1234, 0x0042, 3));
    ASSERT_NE(channel, nullptr);
    // A third device's unplug closes its own channel: the monitor has handled the late message
    // that came before it.
    sim::UsbDeviceSpec other_spec = sim::HidDeviceSpec(0x1234, 0x0043);
    other_spec.port = 1;
    auto other = term.Plug(other_spec);
    UsbChannel other_channel(usbapi_open_vid_pid_class(0x1234, 0x0043, 3));
    ASSERT_NE(other_channel, nullptr);
    term.SendUevent(late_remove);
    term.Unplug(other);
    ASSERT_TRUE(WaitUntil([&] { return usbapi_isOpen(other_channel.get()) == 0; }));
    EXPECT_EQ(usbapi_isOpen(channel.get()), 1);

    io_device *handle = io_open(&stale);
    EXPECT_EQ(handle, nullptr);
    io_close(handle);
    const AL_Device current = torvi_test::UsbDescriptor(*fresh, 0xFF03);
    handle = io_open(&current);
    EXPECT_NE(handle, nullptr);
    io_close(handle);
}

// Numbers go round each bus: up to 127, then from the lowest free one again.
TEST(DeviceNumbers, GoRoundTheBusSkippingThoseInUse) {
    sim::Terminal term;
    auto kept = term.Plug(sim::HidDeviceSpec(0x1234, 0x0044));
    EXPECT_EQ(kept->number(), 2);
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x0045);
    desc.port = 1;
    std::vector<int> numbers;
    for (int i = 0; i < 127; ++i) {
        auto dev = term.Plug(desc);
        numbers.push_back(dev->number());
        term.Unplug(dev);
    }
    EXPECT_EQ(numbers.front(), 3);
    EXPECT_EQ(numbers[124], 127);
    EXPECT_EQ(numbers[125], 3);  // 1 is the root hub's, 2 still in use
    sim::UsbDeviceSpec second_bus = desc;
    second_bus.bus = 2;
    EXPECT_EQ(term.Plug(second_bus)->number(), 2);
}

// Names of a directory's entries in its own order.
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool HiddevListedFirst(const sim::UsbInterface &intf) {
    for (const std::string &name : Entries(intf.sysfs_dir)) {
        if (name == "usbmisc") return true;
        if (name.rfind("0003:", 0) == 0) return false;
    }
    return false;
}

// Left to the terminal, the hiddev node's place changes from one plug to the next; a boot keyboard
// (an input application) has none.
TEST(Hiddev, ChangesPlaceFromPlugToPlugAndIsMissingOnKeyboards) {
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x0047);
    desc.port = sim::kAnyPort;
    auto first = term.Plug(desc);
    auto second = term.Plug(desc);
    ASSERT_FALSE(first->Interface(0)->hiddev_path.empty());
    ASSERT_FALSE(second->Interface(0)->hiddev_path.empty());
    EXPECT_NE(HiddevListedFirst(*first->Interface(0)), HiddevListedFirst(*second->Interface(0)));
    EXPECT_NE(first->Interface(0)->hiddev_sysfs, second->Interface(0)->hiddev_sysfs);

    sim::UsbDeviceSpec keyboard = desc;
    keyboard.configs[0].interfaces[0].subclass = 1;
    keyboard.configs[0].interfaces[0].protocol = 1;
    EXPECT_TRUE(term.Plug(keyboard)->Interface(0)->hiddev_path.empty());
}

// A HID interface of a vendor-defined device has a hiddev node beside its raw HID node; whichever
// comes first in the interface directory, the library lists and opens the raw HID node, and reports
// reach the device.
TEST(Hiddev, TheLibraryTakesTheRawHidNodeInEitherDirectoryOrder) {
    for (sim::Hiddev place : {sim::Hiddev::BeforeRawNode, sim::Hiddev::AfterRawNode}) {
        const bool first = place == sim::Hiddev::BeforeRawNode;
        SCOPED_TRACE(first ? "hiddev first" : "hiddev last");
        sim::Terminal term;
        sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x0046, "Display", "Torvi", "D2");
        desc.configs[0].interfaces[0].hiddev = place;
        auto dev = term.Plug(desc);
        const sim::UsbInterface &intf = *dev->Interface(0);
        ASSERT_FALSE(intf.hiddev_path.empty());
        EXPECT_EQ(HiddevListedFirst(intf), first);
        term.Attach<sim::EchoModel>(*dev, 0);

        usbapi_info *list = usbapi_enumerate(0x1234, 0x0046);
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->node, intf.node_path.c_str());
        usbapi_free_enumeration(list);
        UsbChannel channel(usbapi_open_vid_pid_class(0x1234, 0x0046, 3));
        ASSERT_NE(channel, nullptr);
        const uint8_t report[] = {0x50, 1, 2, 3};
        ASSERT_EQ(usbapi_write(channel.get(), report, sizeof report), 4);
        // The echo comes back as a whole report of ID 0x50's 8 bytes.
        ASSERT_EQ(usbapi_pollin(channel.get(), 2000), 9);
        uint8_t buffer[64];
        ASSERT_EQ(usbapi_read(channel.get(), buffer, sizeof buffer), 9);
        EXPECT_EQ(Bytes(buffer, buffer + 9), (Bytes{0x50, 1, 2, 3, 0, 0, 0, 0, 0}));
    }
}

}  // namespace
