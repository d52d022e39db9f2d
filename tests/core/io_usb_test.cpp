// I/O channel layer over USB interfaces of the simulated terminal: HID report IDs as the device
// sees them on its node, interface selection by the mode word, and the handle after an unplug.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/terminal.h"
#include "tests/support/thread_state.h"
#include "tests/support/usb_descriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

using torvi_test::UsbDescriptor;

Bytes payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return b;
}

// A handle on the first HID interface of a simulated HID peripheral; the test plays the device on the
// node's master side.
class IoHid : public ::testing::Test {
  protected:
    void open(unsigned type) {
        dev_ = term_.Plug(sim::HidDeviceSpec(0x1234, 0x5678, "Display", "Torvi", "D1"));
        const AL_Device d = UsbDescriptor(*dev_, (type << 16) | 0xFF03);
        handle_ = io_open(&d);
        ASSERT_NE(handle_, nullptr);
        master_ = dev_->Interface(0)->master_fd();
    }
    void TearDown() override { io_close(handle_); }

    sim::Terminal term_;
    std::shared_ptr<sim::UsbDevice> dev_;
    io_device *handle_ = nullptr;
    int master_ = -1;
};

struct ReportCase {
    size_t length;
    uint8_t id;
};

void expect_reports(io_device *handle, int master, const std::vector<ReportCase> &cases) {
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data = payload(c.length);
        EXPECT_EQ(io_write(handle, data.data(), static_cast<int>(c.length)), static_cast<int>(c.length));
        const Bytes sent = sim::ReadExactly(master, c.length + 1, 2000ms);
        ASSERT_EQ(sent.size(), c.length + 1);
        EXPECT_EQ(sent[0], c.id);
        EXPECT_EQ(Bytes(sent.begin() + 1, sent.end()), data);
    }
}

TEST_F(IoHid, ShortReportSchemePutsTheReportIdOfTheLengthInFront) {
    open(AL_REQUEST_HID);
    expect_reports(handle_, master_,
                   {{1, 0x50},
                    {8, 0x50},
                    {9, 0x51},
                    {16, 0x51},
                    {17, 0x52},
                    {24, 0x52},
                    {25, 0x53},
                    {33, 0x54},
                    {41, 0x55},
                    {49, 0x56},
                    {57, 0x57},
                    {64, 0x57},
                    {65, 0x58},
                    {248, 0x58},
                    {249, 0x00},
                    {300, 0x00}});
}

TEST_F(IoHid, LongReportSchemeForTheCoProcessor) {
    open(AL_REQUEST_HID_LONG);
    expect_reports(handle_, master_, {{1, 0x4E}, {21, 0x4E}, {22, 0x4A}, {271, 0x4A}, {272, 0x00}});
}

TEST_F(IoHid, AnEmptyPayloadSendsTheReportIdAloneAndCountsNothing) {
    open(AL_REQUEST_HID);
    EXPECT_EQ(io_write(handle_, "", 0), 0);
    EXPECT_EQ(sim::ReadExactly(master_, 1, 2000ms), Bytes{0x50});
}

TEST_F(IoHid, ReadsRemoveTheReportId) {
    open(AL_REQUEST_HID);
    Bytes report = {0x58};
    const Bytes data = payload(10);
    report.insert(report.end(), data.begin(), data.end());
    ASSERT_TRUE(sim::WriteAll(master_, report));
    ASSERT_EQ(io_pollin(handle_, 2000), 11) << "the waiting chunk still holds the report ID";
    uint8_t buf[64] = {};
    ASSERT_EQ(io_read(handle_, buf, sizeof buf), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), data);

    // A report of its ID alone carries nothing.
    ASSERT_TRUE(sim::WriteAll(master_, {0x50}));
    ASSERT_EQ(io_pollin(handle_, 2000), 1);
    EXPECT_EQ(io_read(handle_, buf, sizeof buf), 0);

    // A buffer smaller than the report keeps its size; the rest of the report is dropped.
    ASSERT_TRUE(sim::WriteAll(master_, {0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(io_pollin(handle_, 2000), 10);
    uint8_t small[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(io_read(handle_, small, 4), 4);
    EXPECT_EQ(Bytes(small, small + 5), (Bytes{1, 2, 3, 4, 0xEE}));
    EXPECT_EQ(io_pollin(handle_, 0), 0);
}

TEST_F(IoHid, WritingDiscardsUnreadReports) {
    open(AL_REQUEST_HID);
    ASSERT_TRUE(sim::WriteAll(master_, {0x50, 1}));
    ASSERT_EQ(io_pollin(handle_, 2000), 2);
    EXPECT_EQ(io_write(handle_, "\x01", 1), 1);
    EXPECT_EQ(io_pollin(handle_, 0), 0);
}

TEST_F(IoHid, UnplugWakesAWaitingReaderWithMinusOne) {
    open(AL_REQUEST_HID);
    std::promise<int> reader;
    auto waiting = std::async(std::launch::async, [this, &reader] {
        reader.set_value(torvi_test::current_tid());
        return io_pollin(handle_, -1);
    });
    EXPECT_TRUE(torvi_test::wait_until_asleep(reader.get_future().get(), "futex"));
    ASSERT_TRUE(term_.Unplug(dev_));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_EQ(io_isOpen(handle_), 0);
}

TEST_F(IoHid, ReportsReceivedBeforeTheUnplugStayReadableAndWritesFail) {
    open(AL_REQUEST_HID);
    EXPECT_NE(io_isOpen(handle_), 0);
    ASSERT_TRUE(sim::WriteAll(master_, {0x50, 9, 8, 7}));
    ASSERT_EQ(io_pollin(handle_, 2000), 4);
    ASSERT_TRUE(term_.Unplug(dev_));
    // The monitor closes the channel shortly after the removal message.
    for (int i = 0; i < 500 && io_isOpen(handle_) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(io_isOpen(handle_), 0);
    EXPECT_EQ(io_pollin(handle_, -1), 4);
    uint8_t buf[8] = {};
    EXPECT_EQ(io_read(handle_, buf, sizeof buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(io_pollin(handle_, -1), -1);
    EXPECT_EQ(io_read(handle_, buf, sizeof buf), -1);
    EXPECT_EQ(io_write(handle_, buf, 3), -1);
    EXPECT_EQ(io_pollout(handle_, 0), -1);
}

TEST(IoUsbOpen, APrinterInterfacePassesBytesUnchanged) {
    sim::Terminal term;
    auto dev = term.Plug(sim::PrinterDeviceSpec(0x1234, 0x0002, "Printer", "Torvi", "P1"));
    const AL_Device d = UsbDescriptor(*dev, 0xFF07);
    io_device *h = io_open(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(io_pollout(h, 1000), 1);
    EXPECT_EQ(io_write(h, "\x1b\x40\x0a", 3), 3);
    EXPECT_EQ(sim::ReadExactly(dev->Interface(0)->master_fd(), 3, 2000ms), (Bytes{0x1b, 0x40, 0x0a}));
    EXPECT_TRUE(sim::WriteAll(dev->Interface(0)->master_fd(), {0x12, 0x34}));
    ASSERT_EQ(io_pollin(h, 2000), 2);
    uint8_t buf[4] = {};
    EXPECT_EQ(io_read(h, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 0x12);
    io_close(h);
}

sim::UsbDeviceSpec three_hid_interfaces() {
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x7777, "Multi", "Torvi");
    sim::InterfaceSpec second = desc.configs[0].interfaces[0];
    second.number = 1;
    sim::InterfaceSpec third = second;
    third.number = 2;
    desc.configs[0].interfaces.push_back(second);
    desc.configs[0].interfaces.push_back(third);
    return desc;
}

// Which interface node of the device a HID handle writes to: the first master that receives the report.
int interface_written(io_device *h, sim::UsbDevice &dev) {
    if (io_write(h, "\x42", 1) != 1) {
        return -1;
    }
    pollfd masters[3];
    for (int n = 0; n < 3; ++n) {
        masters[n] = {dev.Interface(n)->master_fd(), POLLIN, 0};
    }
    if (poll(masters, 3, 2000) != 1) {
        return -1;
    }
    for (int n = 0; n < 3; ++n) {
        if ((masters[n].revents & POLLIN) != 0) {
            return sim::ReadFor(masters[n].fd, 100ms) == Bytes{0x50, 0x42} ? n : -1;
        }
    }
    return -1;
}

TEST(IoUsbOpen, TheInterfaceNumberByteSelectsTheInterface) {
    sim::Terminal term;
    auto dev = term.Plug(three_hid_interfaces());
    struct Case {
        uint32_t mode;
        int interface;
    } cases[] = {{0x01FF03, 0}, {0x010003, 0}, {0x018003, 0}, {0x010203, 2}, {0x010103, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const AL_Device d = UsbDescriptor(*dev, c.mode);
        io_device *h = io_open(&d);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(interface_written(h, *dev), c.interface);
        io_close(h);
    }
    // No interface 5, no printer interface, another device number: nothing to open.
    for (const uint32_t mode : {0x010503u, 0x01FF07u}) {
        const AL_Device d = UsbDescriptor(*dev, mode);
        EXPECT_EQ(io_open(&d), nullptr);
    }
    AL_Device elsewhere = UsbDescriptor(*dev, 0x01FF03);
    elsewhere.info.usb.device = static_cast<uint8_t>(dev->number() + 1);
    EXPECT_EQ(io_open(&elsewhere), nullptr);
}

TEST(IoUsbOpen, AnUnpluggedDeviceDoesNotOpen) {
    sim::Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x1234, 0x5678, "Display", "Torvi"));
    const AL_Device d = UsbDescriptor(*dev, 0x01FF03);
    ASSERT_TRUE(term.Unplug(dev));
    EXPECT_EQ(io_open(&d), nullptr);
}

}  // namespace
