// The USB channel on the simulated terminal: the interface list, reports in both directions as the
// device sees them on the master side, the receive queue's rules, unplug while a reader waits, and
// no descriptor or thread left over after many cycles.
#include <fcntl.h>
// Directory entries and file status with 64-bit inode numbers on the 32-bit target too: readdir
// would otherwise stop at the first entry whose inode number does not fit in 32 bits.
#define _FILE_OFFSET_BITS 64

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/terminal.h"
#include "tests/support/hotplug.h"
#include "tests/support/thread_state.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;

using torvi_test::Callback;
using torvi_test::WaitClosed;

struct InfoDeleter {
    void operator()(usbapi_info *list) const { usbapi_free_enumeration(list); }
};
using InfoList = std::unique_ptr<usbapi_info, InfoDeleter>;

std::vector<const usbapi_info *> Entries(const usbapi_info *list) {
    std::vector<const usbapi_info *> out;
    for (; list != nullptr; list = list->next) out.push_back(list);
    return out;
}

std::string Str(const char *text) {
    return text == nullptr ? "<null>" : text;
}

// Runs the wait f on a thread of its own and returns once that thread sleeps inside it. A regression
// that never returns fails the test instead of hanging it: the thread is then left behind, and so is
// the channel it waits on.
template <class F>
std::future<int> Start(F f) {
    auto promise = std::make_shared<std::promise<int>>();
    auto tid = std::make_shared<std::promise<int>>();
    std::future<int> result = promise->get_future();
    std::thread([promise, tid, f] {
        tid->set_value(torvi_test::current_tid());
        promise->set_value(f());
    }).detach();
    EXPECT_TRUE(torvi_test::wait_until_asleep(tid->get_future().get(), "futex")) << "the wait never began";
    return result;
}

// Counts what a channel's receive thread has read from its node ("rchar" of the thread), so that a
// test can write chunk after chunk and know each was read on its own. The receive thread appends a
// chunk before it waits again, so once the next write has been read the one before is queued.
class ReceiveThread {
  public:
    // Opens the first interface of the device while `keeper` holds the monitor running, so that the
    // open adds exactly one thread.
    ReceiveThread(usbapi_device *&channel, int vendor, int product) {
        tid_ = torvi_test::thread_started_by([&] { channel = usbapi_open_vid_pid(vendor, product); });
    }
    bool ok() const { return tid_ != -1; }
    int tid() const { return tid_; }
    long long BytesRead() const { return torvi_test::bytes_read(tid_); }
    // Writes bytes on the master side and waits until the receive thread has read all of them.
    bool Send(int master, const Bytes &bytes) {
        if (!sim::WriteAll(master, bytes)) return false;
        expected_ += static_cast<long long>(bytes.size());
        for (int i = 0; i < 2000; ++i) {
            long long read = BytesRead();
            if (read == expected_) return true;
            if (read > expected_ || read < 0) return false;  // coalesced with something else
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }

  private:
    int tid_ = -1;
    long long expected_ = 0;
};

// Another device whose open channel keeps the hot-plug monitor running during a test.
struct MonitorKeeper {
    explicit MonitorKeeper(sim::Terminal &term) {
        sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x5fff, 1);
        desc.port = 14;
        term.Plug(desc);
        channel = usbapi_open_vid_pid(0x5fff, 1);
    }
    ~MonitorKeeper() { usbapi_close(channel); }
    usbapi_device *channel = nullptr;
};

TEST(UsbEnumerate, InterfacesAndTheirEndpoints) {
    sim::Terminal term;
    sim::UsbDeviceSpec hid = sim::HidDeviceSpec(0x5001, 0x0001, "Pole Display", "Torvi", "SN42");
    hid.revision = 0x0310;
    hid.configs[0].interfaces[0].endpoints = {
        {0x81, 3, 64, 1, 'm'}, {0x83, 3, 32, 4, 'm'}, {0x02, 3, 16, 8, 'm'}};
    sim::InterfaceSpec printer;
    printer.number = 1;
    printer.cls = 7;
    printer.subclass = 1;
    printer.protocol = 2;
    printer.endpoints = {{0x04, 2, 512, 0, 'm'}};
    hid.configs[0].interfaces.push_back(printer);
    auto dev = term.Plug(hid);
    sim::UsbDeviceSpec zero = sim::HidDeviceSpec(0x5002, 0x0000);
    zero.port = 1;
    term.Plug(zero);
    sim::UsbDeviceSpec other = sim::HidDeviceSpec(0x5002, 0x0003);
    other.port = 2;
    term.Plug(other);

    InfoList list(usbapi_enumerate(0x5001, 0x0001));
    std::vector<const usbapi_info *> entries = Entries(list.get());
    ASSERT_EQ(entries.size(), 2u);
    const usbapi_info *first = entries[0];
    EXPECT_EQ(Str(first->node), dev->Interface(0)->node_path);
    EXPECT_EQ(first->vendor_id, 0x5001);
    EXPECT_EQ(first->product_id, 0x0001);
    EXPECT_EQ(first->revision, 310);
    EXPECT_EQ(Str(first->manufacturer), "Torvi");
    EXPECT_EQ(Str(first->product), "Pole Display");
    EXPECT_EQ(Str(first->serial), "SN42");
    EXPECT_EQ(first->bus, 1);
    EXPECT_EQ(first->device, dev->number());
    EXPECT_EQ(first->interface_number, 0);
    EXPECT_EQ(first->interface_class, 3);
    ASSERT_NE(first->in_endpoint, nullptr);
    EXPECT_EQ(first->in_endpoint->address, 0x81);  // the first of two input endpoints
    EXPECT_EQ(first->in_endpoint->attributes, 3);
    EXPECT_EQ(first->in_endpoint->max_packet, 64);
    EXPECT_EQ(first->in_endpoint->interval, 1);
    ASSERT_NE(first->out_endpoint, nullptr);
    EXPECT_EQ(first->out_endpoint->address, 0x02);
    EXPECT_EQ(first->out_endpoint->max_packet, 16);
    const usbapi_info *second = entries[1];
    EXPECT_EQ(second->interface_number, 1);
    EXPECT_EQ(second->interface_class, 7);
    EXPECT_EQ(Str(second->node), dev->Interface(1)->node_path);
    EXPECT_EQ(second->in_endpoint, nullptr);
    ASSERT_NE(second->out_endpoint, nullptr);
    EXPECT_EQ(second->out_endpoint->address, 0x04);
    EXPECT_EQ(second->out_endpoint->max_packet, 512);

    // A copy owns its strings and endpoints and is not linked.
    usbapi_info *copy = dup_usbapi_info(first);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_NE(copy->node, first->node);
    EXPECT_NE(copy->in_endpoint, first->in_endpoint);
    EXPECT_EQ(Str(copy->node), Str(first->node));
    EXPECT_EQ(copy->out_endpoint->address, 0x02);
    usbapi_free_enumeration(copy);
    EXPECT_EQ(dup_usbapi_info(nullptr), nullptr);

    // Product ID 0 with a vendor ID is a filter of its own; 0 and 0 list everything, hubs included.
    InfoList zeros(usbapi_enumerate(0x5002, 0));
    ASSERT_EQ(Entries(zeros.get()).size(), 1u);
    EXPECT_EQ(zeros->product_id, 0);
    EXPECT_EQ(zeros->revision, 100);  // "1.00"
    InfoList all(usbapi_enumerate(0, 0));
    std::vector<const usbapi_info *> every = Entries(all.get());
    ASSERT_EQ(every.size(), 5u);
    EXPECT_EQ(every[0]->interface_class, 9);  // the root hub
    EXPECT_EQ(usbapi_enumerate(0x5003, 1), nullptr);
}

// The revision is the listing's two-decimal text times 100: every decimal the device gives is kept,
// including those double precision holds just below their value (2.01, 1.13).
TEST(UsbEnumerate, RevisionKeepsBothDecimals) {
    sim::Terminal term;
    const struct {
        int bcd;
        int revision;
    } cases[] = {{0x0201, 201}, {0x0113, 113}, {0x0310, 310}, {0x0999, 999}, {0x1057, 1057}, {0x0000, 0}};
    int port = 1;
    for (const auto &c : cases) {
        sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x5004, static_cast<std::uint16_t>(port));
        desc.revision = static_cast<std::uint16_t>(c.bcd);
        desc.port = port++;
        term.Plug(desc);
    }
    port = 1;
    for (const auto &c : cases) {
        InfoList list(usbapi_enumerate(0x5004, static_cast<std::uint16_t>(port++)));
        ASSERT_NE(list.get(), nullptr) << std::hex << c.bcd;
        EXPECT_EQ(list->revision, c.revision) << std::hex << c.bcd;
    }
}

TEST(UsbChannel, OpenRules) {
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x5101, 1);
    sim::InterfaceSpec printer;
    printer.number = 1;
    printer.cls = 7;
    printer.endpoints = {{0x82, 2, 64, 0, 'm'}, {0x03, 2, 64, 0, 'm'}};
    desc.configs[0].interfaces.push_back(printer);
    term.Plug(desc);

    EXPECT_EQ(usbapi_open(nullptr), nullptr);
    usbapi_info no_node{};
    EXPECT_EQ(usbapi_open(&no_node), nullptr);
    usbapi_info missing{};
    char path[] = "/dev/no-such-node";
    missing.node = path;
    EXPECT_EQ(usbapi_open(&missing), nullptr);
    EXPECT_EQ(usbapi_open_vid_pid(0x5101, 2), nullptr);
    EXPECT_EQ(usbapi_open_vid_pid_class(0x5101, 1, 8), nullptr);

    usbapi_device *by_class = usbapi_open_vid_pid_class(0x5101, 1, 7);
    ASSERT_NE(by_class, nullptr);
    EXPECT_EQ(usbapi_getinfo(by_class)->interface_number, 1);
    EXPECT_EQ(usbapi_getinfo(by_class)->next, nullptr);
    usbapi_device *first = usbapi_open_vid_pid(0x5101, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(usbapi_getinfo(first)->interface_number, 0);
    EXPECT_GE(usbapi_fd(first), 0);
    EXPECT_EQ(fcntl(usbapi_fd(first), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(usbapi_isOpen(first), 1);
    usbapi_close(by_class);
    usbapi_close(first);

    // Null channels.
    uint8_t buffer[4];
    EXPECT_EQ(usbapi_isOpen(nullptr), 0);
    EXPECT_EQ(usbapi_write(nullptr, buffer, 1), -1);
    EXPECT_EQ(usbapi_pollin(nullptr, 0), -1);
    EXPECT_EQ(usbapi_read(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(usbapi_pollout(nullptr, 0), -1);
    EXPECT_EQ(usbapi_getinfo(nullptr), nullptr);
    EXPECT_EQ(usbapi_fd(nullptr), -1);
    usbapi_flush(nullptr);
    usbapi_close(nullptr);
    EXPECT_EQ(usb_plugout(1, 99), 0);
}

// Reports as the device sees them on the master side of its node, and the receive queue's rules.
TEST(UsbChannel, ReportsAndQueueRules) {
    sim::Terminal term;
    MonitorKeeper keeper(term);
    auto dev = term.Plug(sim::HidDeviceSpec(0x5201, 1));
    int master = dev->Interface(0)->master_fd();
    usbapi_device *channel = nullptr;
    ReceiveThread receiver(channel, 0x5201, 1);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(receiver.ok());

    const Bytes report = {0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(usbapi_write(channel, report.data(), static_cast<int>(report.size())), 10);
    EXPECT_EQ(sim::ReadExactly(master, report.size(), 2s), report);
    EXPECT_EQ(usbapi_write(channel, report.data(), 0), 0);
    EXPECT_EQ(usbapi_write(channel, nullptr, 3), 0);
    EXPECT_EQ(usbapi_pollout(channel, 0), 1);
    EXPECT_EQ(usbapi_pollout(channel, -1), 1);

    // Waiting: nothing at once, nothing within 50 ms, a chunk arriving during the wait.
    EXPECT_EQ(usbapi_pollin(channel, 0), 0);
    EXPECT_EQ(usbapi_pollin(channel, 50), 0);
    uint8_t buffer[64];
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 0);
    auto waiting = Start([channel] { return usbapi_pollin(channel, 5000); });
    ASSERT_TRUE(receiver.Send(master, {0x58, 0xAA, 0xBB}));
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 3);
    EXPECT_EQ(usbapi_read(channel, buffer, 0), 0);
    EXPECT_EQ(usbapi_read(channel, nullptr, 8), 0);
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x58, 0xAA, 0xBB}));

    // Whole chunks, oldest first, as many as fit; the part of a chunk that does not fit is gone.
    ASSERT_TRUE(receiver.Send(master, {1, 1, 1, 1, 1}));
    ASSERT_TRUE(receiver.Send(master, {2, 2, 2, 2, 2, 2, 2}));
    ASSERT_TRUE(receiver.Send(master, {3}));
    ASSERT_EQ(usbapi_pollin(channel, 2000), 5);
    EXPECT_EQ(usbapi_read_timeout(channel, buffer, 8, 1000), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 1, 1, 1, 1, 2, 2, 2}));
    ASSERT_EQ(usbapi_pollin(channel, 2000), 1);
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(usbapi_pollin(channel, 0), 0);

    // Flush drops whatever waits.
    ASSERT_TRUE(receiver.Send(master, {4, 4}));
    ASSERT_TRUE(receiver.Send(master, {5}));
    ASSERT_EQ(usbapi_pollin(channel, 2000), 2);
    usbapi_flush(channel);
    EXPECT_EQ(usbapi_pollin(channel, 0), 0);
    usbapi_close(channel);
}

// Nobody reads: only the newest 100 chunks stay.
TEST(UsbChannel, QueueKeepsTheNewestHundredChunks) {
    sim::Terminal term;
    MonitorKeeper keeper(term);
    auto dev = term.Plug(sim::HidDeviceSpec(0x5301, 1));
    int master = dev->Interface(0)->master_fd();
    usbapi_device *channel = nullptr;
    ReceiveThread receiver(channel, 0x5301, 1);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(receiver.ok());
    auto chunk = [](int i) { return Bytes(static_cast<std::size_t>(1 + i % 5), static_cast<uint8_t>(i)); };
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(receiver.Send(master, chunk(i))) << i;
    // Once chunk 149 is in, the oldest left is chunk 50 (one byte); before, it was chunk 49 (five).
    bool settled = false;
    for (int i = 0; i < 400 && !settled; ++i) {
        settled = usbapi_pollin(channel, 0) == 1;
        if (!settled) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(settled);
    Bytes expected;
    for (int i = 50; i < 150; ++i) {
        Bytes c = chunk(i);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    std::vector<uint8_t> buffer(4096);
    int got = usbapi_read(channel, buffer.data(), static_cast<unsigned>(buffer.size()));
    ASSERT_EQ(got, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), expected);
    usbapi_close(channel);
}

// Unplug while readers wait: they wake with -1; what came before stays readable; writes fail.
TEST(UsbChannel, UnplugWhileAReaderWaits) {
    sim::Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x5401, 1));
    usbapi_device *channel = usbapi_open_vid_pid(0x5401, 1);
    ASSERT_NE(channel, nullptr);
    auto first = Start([channel] { return usbapi_pollin(channel, -1); });
    auto second = Start([channel] {
        uint8_t buffer[8];
        return usbapi_read_timeout(channel, buffer, sizeof buffer, -1);
    });
    ASSERT_TRUE(term.Unplug(dev));
    ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(first.get(), -1);
    ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(usbapi_isOpen(channel), 0);
    uint8_t byte = 1;
    EXPECT_EQ(usbapi_write(channel, &byte, 1), -1);
    EXPECT_EQ(usbapi_pollout(channel, 0), -1);
    EXPECT_EQ(usbapi_fd(channel), -1);
    usbapi_close(channel);
}

TEST(UsbChannel, ChunksReceivedBeforeTheUnplugStayReadable) {
    sim::Terminal term;
    MonitorKeeper keeper(term);
    auto dev = term.Plug(sim::HidDeviceSpec(0x5501, 1));
    int master = dev->Interface(0)->master_fd();
    usbapi_device *channel = nullptr;
    ReceiveThread receiver(channel, 0x5501, 1);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(receiver.ok());
    ASSERT_TRUE(receiver.Send(master, {0x50, 1, 2}));
    ASSERT_TRUE(receiver.Send(master, {0x50, 3}));
    ASSERT_TRUE(receiver.Send(master, {0x50, 4, 5, 6}));
    ASSERT_EQ(usbapi_pollin(channel, 2000), 3);
    ASSERT_TRUE(term.Unplug(dev));
    ASSERT_TRUE(WaitClosed(channel));
    EXPECT_EQ(usbapi_pollin(channel, -1), 3);
    uint8_t buffer[5];
    // A read that takes nothing reports the close only once nothing is left to read.
    EXPECT_EQ(usbapi_read(channel, buffer, 0), 0);
    EXPECT_EQ(usbapi_read(channel, nullptr, sizeof buffer), 0);
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 5);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x50, 1, 2, 0x50, 3}));
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x50, 4, 5, 6}));
    EXPECT_EQ(usbapi_pollin(channel, -1), -1);
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), -1);
    EXPECT_EQ(usbapi_read(channel, buffer, 0), -1);
    EXPECT_EQ(usbapi_read_timeout(channel, nullptr, sizeof buffer, -1), -1);
    EXPECT_EQ(usbapi_write(channel, buffer, 1), -1);
    usbapi_close(channel);
}

// An interface without an input endpoint never receives, but a reader waiting on it still wakes
// when the channel closes.
TEST(UsbChannel, NoInputEndpointReaderWakesOnUnplug) {
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x5601, 1);
    desc.configs[0].interfaces[0].endpoints = {{0x02, 3, 64, 1, 'm'}};
    auto dev = term.Plug(desc);
    usbapi_device *channel = usbapi_open_vid_pid(0x5601, 1);
    ASSERT_NE(channel, nullptr);
    uint8_t byte = 7;
    EXPECT_EQ(usbapi_write(channel, &byte, 1), 1);
    EXPECT_EQ(sim::ReadExactly(dev->Interface(0)->master_fd(), 1, 2s), (Bytes{7}));
    auto waiting = Start([channel] { return usbapi_pollin(channel, -1); });
    ASSERT_TRUE(term.Unplug(dev));
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
    usbapi_close(channel);
}

void IgnoreEvent(int, int, const char *) {}

// A node hung up without a removal message (so nothing closes the channel) is no longer watched: no
// spinning, the queue kept, the channel open until closed. The application's monitor runs already,
// so that the open adds only the receive thread.
TEST(UsbChannel, HungUpNodeIsNotSpunOn) {
    sim::Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x5701, 1));
    int master = dev->Interface(0)->master_fd();
    ASSERT_EQ(linux_netlink_start_monitor(nullptr, IgnoreEvent), 0);
    usbapi_device *channel = nullptr;
    ReceiveThread receiver(channel, 0x5701, 1);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(receiver.ok());
    ASSERT_TRUE(receiver.Send(master, {0x50, 9}));
    ASSERT_EQ(usbapi_pollin(channel, 2000), 2);
    ASSERT_TRUE(torvi_test::wait_until_asleep(receiver.tid(), "poll"));
    const long long blocked = torvi_test::times_blocked(receiver.tid());
    sim::Terminal::UnplugOptions quiet;
    quiet.send_uevents = false;
    ASSERT_TRUE(term.Unplug(dev, quiet));
    // A receive thread that kept polling the hung-up node would burn a core and never block in its
    // poll again.
    EXPECT_TRUE(torvi_test::wait_until_asleep_again(receiver.tid(), "poll", blocked))
        << "the receive thread spins on the hung-up node";
    EXPECT_EQ(usbapi_isOpen(channel), 1);
    uint8_t buffer[8];
    EXPECT_EQ(usbapi_read(channel, buffer, sizeof buffer), 2);
    EXPECT_EQ(usbapi_write(channel, buffer, 1), -1);  // the node itself refuses
    usbapi_close(channel);
    EXPECT_EQ(Callback(plugout_cb), nullptr);  // the last channel's close stopped the monitor
}

// Open, exchange, unplug, close, many times: no descriptor and no thread left behind.
// A signal that lands while a long write to the printer node waits for room interrupts the wait; the
// rest still goes out and the whole length is reported.
TEST(UsbChannel, AWriteCutShortByASignalGoesOnWithTheRest) {
    sim::Terminal term;
    auto dev = term.Plug(sim::PrinterDeviceSpec(0x5A01, 1));
    usbapi_device *channel = usbapi_open_vid_pid_class(0x5A01, 1, 7);
    ASSERT_NE(channel, nullptr);
    Bytes block(256 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::promise<int> writer;
    auto written = std::async(std::launch::async, [&] {
        writer.set_value(torvi_test::current_tid());
        return usbapi_write(channel, block.data(), static_cast<int>(block.size()));
    });
    const int tid = writer.get_future().get();
    // Nobody reads the device's side yet: the node's buffer fills and the writer sleeps waiting for
    // room.
    ASSERT_TRUE(torvi_test::wait_until_asleep(tid, "poll")) << torvi_test::kernel_wait(tid);
    ASSERT_TRUE(torvi_test::interrupt(tid));
    EXPECT_EQ(sim::ReadExactly(dev->Interface(0)->master_fd(), block.size(), 10s), block);
    EXPECT_EQ(written.get(), static_cast<int>(block.size()));
    usbapi_close(channel);
}

TEST(UsbChannel, NoLeaksOverManyCycles) {
    sim::Terminal term;
    int fds = sim::CountOpenFds();
    int threads = sim::SettledThreadCount();
    for (int round = 0; round < 200; ++round) {
        auto dev = term.Plug(sim::HidDeviceSpec(0x5801, 1));
        usbapi_device *channel = usbapi_open_vid_pid(0x5801, 1);
        ASSERT_NE(channel, nullptr) << round;
        const uint8_t request[] = {0x50, static_cast<uint8_t>(round)};
        ASSERT_EQ(usbapi_write(channel, request, 2), 2);
        int master = dev->Interface(0)->master_fd();
        ASSERT_EQ(sim::ReadExactly(master, 2, 2s), (Bytes{0x50, static_cast<uint8_t>(round)}));
        ASSERT_TRUE(sim::WriteAll(master, {0x50, 0x01}));
        ASSERT_EQ(usbapi_pollin(channel, 2000), 2);
        uint8_t reply[8];
        ASSERT_EQ(usbapi_read(channel, reply, sizeof reply), 2);
        ASSERT_TRUE(term.Unplug(dev));
        ASSERT_TRUE(WaitClosed(channel)) << round;
        usbapi_close(channel);
    }
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
    EXPECT_EQ(sim::CountOpenFds(), fds);
}

}  // namespace
