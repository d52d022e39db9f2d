// Device models on simulated nodes: request framing and recording, HID report IDs, every injected
// fault, and an unplug in the middle of an exchange.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/io.h"
#include "sim/terminal.h"
#include "sim/uevent.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::Fault;
using sim::FaultKind;

// Opens the node as the library's USB channel does.
int OpenNode(const sim::UsbDevice &dev) {
    return open(dev.interfaces()[0]->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// A report of ID 0x50 as a HID model sends it: padded with zeros to the ID's 8 bytes.
Bytes Report8(Bytes report) {
    report.resize(9, 0);
    return report;
}

class SimModel : public ::testing::Test {
  protected:
    void SetUp() override {
        dev_ = term_.Plug(sim::HidDeviceSpec(0x1234, 0x0001));
        fd_ = OpenNode(*dev_);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    sim::Terminal term_;
    std::shared_ptr<sim::UsbDevice> dev_;
    int fd_ = -1;
};

TEST_F(SimModel, HidReportIdsAreStrippedAndAdded) {
    auto &model = term_.Attach<sim::EchoModel>(*dev_, 0);
    ASSERT_TRUE(sim::WriteAll(fd_, {0x51, 1, 2, 3}));
    // The reply's ID goes by its own length, as the library's are chosen.
    EXPECT_EQ(sim::ReadExactly(fd_, 9, 2s), Report8({0x50, 1, 2, 3}));
    ASSERT_TRUE(model.WaitForRequests(1, 1s));
    auto requests = model.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].report_id, 0x51);
    EXPECT_EQ(requests[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(requests[0].raw, (Bytes{0x51, 1, 2, 3}));
}

TEST_F(SimModel, KeepModePassesReportIdsThrough) {
    auto &model = term_.Attach<sim::EchoModel>(*dev_, 0, sim::DeviceModel::ReportIds::Keep);
    ASSERT_TRUE(sim::WriteAll(fd_, {0x50, 9}));
    EXPECT_EQ(sim::ReadExactly(fd_, 2, 2s), (Bytes{0x50, 9}));
    ASSERT_TRUE(model.WaitForRequests(1, 1s));
    EXPECT_EQ(model.Requests()[0].bytes, (Bytes{0x50, 9}));
    EXPECT_EQ(model.Requests()[0].report_id, -1);
}

// A framer reassembles requests that arrive in pieces and splits requests that arrive together.
TEST(SimModelSerial, FramerReassemblesAndSplits) {
    sim::Terminal term;
    auto peer = term.AddSerial("/dev/ttyS2");
    // Requests: a length byte, then that many bytes; 0xFF is line noise to drop.
    auto &model = term.Attach<sim::FunctionModel>(
        *peer, [](const sim::Request &r) { return Bytes{static_cast<uint8_t>(r.bytes.size())}; },
        [](std::span<const uint8_t> b) -> long {
            if (b[0] == 0xFF) return -1;
            return b.size() >= 1u + b[0] ? 1 + b[0] : 0;
        });
    int fd = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    ASSERT_TRUE(sim::WriteAll(fd, {0xFF, 3, 'a'}));
    EXPECT_FALSE(model.WaitForRequests(1, 50ms));
    ASSERT_TRUE(sim::WriteAll(fd, {'b', 'c', 1, 'x'}));
    ASSERT_TRUE(model.WaitForRequests(2, 2s));
    EXPECT_EQ(model.Requests()[0].bytes, (Bytes{3, 'a', 'b', 'c'}));
    EXPECT_EQ(model.Requests()[1].bytes, (Bytes{1, 'x'}));
    EXPECT_EQ(sim::ReadExactly(fd, 2, 2s), (Bytes{4, 2}));
    close(fd);
}

TEST_F(SimModel, InjectedFaults) {
    auto &model = term_.Attach<sim::FunctionModel>(
        *dev_, 0,
        [](const sim::Request &) {
            return Bytes{0x10, 0x20, 0x30, 0x40};
        },
        nullptr, [](const sim::Request &) { return Bytes{0xEE}; });

    struct Case {
        const char *name;
        Fault fault;
        Bytes expected;  // everything that arrives, report ID first
    };
    // Every reply is a whole report of report ID 0x50's 8 bytes: the padding is never corrupted.
    const Case cases[] = {
        {"none", {FaultKind::NoReply, 0}, Report8({0x50, 0x10, 0x20, 0x30, 0x40})},
        {"no reply", {FaultKind::NoReply}, {}},
        {"late", {FaultKind::LateReply, 1, 80ms}, Report8({0x50, 0x10, 0x20, 0x30, 0x40})},
        {"corrupt last", {FaultKind::CorruptFrame}, Report8({0x50, 0x10, 0x20, 0x30, 0xBF})},
        {"corrupt first", {FaultKind::CorruptFrame, 1, 0ms, 0}, Report8({0x50, 0xEF, 0x20, 0x30, 0x40})},
        {"refusal", {FaultKind::Refusal}, Report8({0x50, 0xEE})},
        {"split", {FaultKind::SplitReply, 1, 60ms, 2}, Report8({0x50, 0x10, 0x20, 0x30, 0x40})},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model.InjectFault(c.fault);
        auto sent = sim::Clock::now();
        ASSERT_TRUE(sim::WriteAll(fd_, {0x50, 0x01}));
        ASSERT_TRUE(model.WaitForRequests(++seen, 2s));
        if (c.fault.kind == FaultKind::SplitReply) {
            // The whole reply arrives in order. A reader kept waiting past the pause gets both
            // pieces at once; one that reads in time gets the first piece alone.
            std::vector<Bytes> reads;
            Bytes all;
            while (all.size() < c.expected.size()) {
                pollfd p = {fd_, POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the rest of the reply never came";
                uint8_t buf[64];
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                ASSERT_GT(n, 0);
                reads.emplace_back(buf, buf + n);
                all.insert(all.end(), buf, buf + n);
            }
            EXPECT_EQ(all, c.expected);
            if (reads.size() > 1) {
                EXPECT_EQ(reads[0], (Bytes{0x50, 0x10})) << "split elsewhere";
            }
            continue;
        }
        EXPECT_EQ(sim::ReadFor(fd_, c.expected.empty() ? 150ms : 2s), c.expected);
        if (c.fault.kind == FaultKind::LateReply) {
            EXPECT_GE(sim::Clock::now() - sent, 80ms);
        }
    }
    // A fault with a count applies to that many requests, then the model answers normally again.
    model.InjectFault({FaultKind::NoReply, 2});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sim::WriteAll(fd_, {0x50, 0x02}));
        ASSERT_TRUE(model.WaitForRequests(++seen, 2s));
        EXPECT_EQ(sim::ReadFor(fd_, i < 2 ? 100ms : 2s).size(), i < 2 ? 0u : 9u);
    }
}

TEST_F(SimModel, UnplugDuringTheExchange) {
    sim::UeventListener listener;
    auto &model = term_.Attach<sim::EchoModel>(*dev_, 0);
    model.InjectFault({FaultKind::Unplug});
    ASSERT_TRUE(sim::WriteAll(fd_, {0x50, 7}));
    ASSERT_TRUE(model.WaitForRequests(1, 2s));
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char buf[4];
    EXPECT_LE(read(fd_, buf, sizeof buf), 0);  // no reply came before the hang-up
    std::optional<sim::Uevent> ev;
    do ev = listener.NextOf("usb", "usb_device", 2s);
    while (ev && ev->Get("ACTION") != "remove");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Get("DEVNUM"), "002");
    EXPECT_FALSE(dev_->plugged());
    // The model's thread ended by itself; the terminal joins it when it goes.
}

TEST_F(SimModel, SendsUnaskedAndServesTheNextOpener) {
    auto &model = term_.Attach<sim::EchoModel>(*dev_, 0);
    ASSERT_TRUE(model.Send({1, 2}, 0x51));
    Bytes report(17, 0);
    report[0] = 0x51;
    report[1] = 1;
    report[2] = 2;
    EXPECT_EQ(sim::ReadExactly(fd_, 17, 2s), report);
    // The opener closes and opens again: the model keeps serving the node.
    close(fd_);
    fd_ = OpenNode(*dev_);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(sim::WriteAll(fd_, {0x50, 3}));
    EXPECT_EQ(sim::ReadExactly(fd_, 9, 2s), Report8({0x50, 3}));
}

// A HID model sends only reports its descriptor declares, each padded to its ID's size: a report
// longer than its ID allows, or of an undeclared ID, never reaches the node.
TEST_F(SimModel, SendsOnlyDeclaredReportsWhole) {
    auto &model = term_.Attach<sim::EchoModel>(*dev_, 0);
    EXPECT_FALSE(model.Send(Bytes(9, 1), 0x50));
    EXPECT_FALSE(model.Send({1}, 0x4E));
    EXPECT_FALSE(model.Send(Bytes(249, 1), 0x58));
    EXPECT_EQ(model.RefusedReports(), 3u);
    EXPECT_TRUE(sim::ReadFor(fd_, 100ms).empty());
    ASSERT_TRUE(model.Send(Bytes(248, 1), 0x58));
    Bytes report(249, 1);
    report[0] = 0x58;
    EXPECT_EQ(sim::ReadExactly(fd_, 249, 2s), report);
    // A request of 9 bytes is echoed in the next larger report.
    ASSERT_TRUE(sim::WriteAll(fd_, Bytes(10, 0x51)));
    Bytes echo(17, 0);
    std::fill(echo.begin(), echo.begin() + 10, 0x51);
    EXPECT_EQ(sim::ReadExactly(fd_, 17, 2s), echo);
}

}  // namespace
