// Serial port channel on pseudo-terminal peers: line settings, the receive queue and its rules,
// hang-ups, close, and leaks over many open/close cycles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "pty_pair.h"
#include "tests/support/thread_state.h"

namespace {

using torvi_test::PtyPair;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Compares the records field by field, since padding bytes inside the struct could differ between
// two equal records. The speeds go through the cfget calls, which read them wherever the platform
// keeps them.
bool same_attributes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Owns an open port and closes it on each way out of a test, including the early return of a
// failed ASSERT. It may hold null after a failed open, because serialport_close accepts null.
// Copying is off, since two owners would close the same port twice.
struct Port {
    serialport_device *device;
    explicit Port(serialport_device *d) : device(d) {}
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
    ~Port() { serialport_close(device); }
};

// Waits (bounded) until the channel has a chunk at its head.
int wait_chunk(serialport_device *d) {
    // The result is the size in bytes of the chunk at the head, or 0 when two seconds pass without
    // one.
    return serialport_pollin(d, 2000);
}

// Functions with a result must return their failure value. Flush and close have none, so for them
// the check is that the calls return at all.
TEST(SerialPortNull, EveryFunctionAcceptsANullDevice) {
    uint8_t buf[4] = {};
    EXPECT_EQ(serialport_open(nullptr, nullptr), nullptr);
    EXPECT_STREQ(serialport_getPath(nullptr), "");
    EXPECT_EQ(serialport_fd(nullptr), -1);
    EXPECT_EQ(serialport_isOpen(nullptr), 0);
    EXPECT_EQ(serialport_getInfo(nullptr), nullptr);
    // The settings themselves are valid, so only the null device can cause the -1.
    EXPECT_EQ(serialport_setInfo(nullptr, serialport_info{9600, 8, 0, 1, 0}), -1);
    EXPECT_EQ(serialport_write(nullptr, buf, 4), -1);
    EXPECT_EQ(serialport_pollin(nullptr, 0), -1);
    EXPECT_EQ(serialport_read(nullptr, buf, 4), -1);
    EXPECT_EQ(serialport_pollout(nullptr, 0), -1);
    serialport_flush(nullptr);
    serialport_close(nullptr);
}

TEST(SerialPortOpen, AMissingLineGivesNull) {
    EXPECT_EQ(serialport_open("/dev/no-such-serial-line", nullptr), nullptr);
}

TEST(SerialPortOpen, RawModeAndSettingsAppliedAndTheWholeRecordRestoredAtClose) {
    PtyPair peer;
    termios before = peer.attributes();
    // A line left in a cooked, distinct state by whoever used it last.
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | INPCK | IXON;
    before.c_cflag |= CSTOPB;
    before.c_cc[VMIN] = 4;
    before.c_cc[VTIME] = 7;
    cfsetispeed(&before, B19200);
    cfsetospeed(&before, B19200);
    peer.set_attributes(before);
    // Read back rather than trusted as set: a pseudo-terminal forces some flags, such as 8 data
    // bits without parity. The comparison after the close needs what the line really held.
    before = peer.attributes();

    // The fields are speed, data bits, parity code, stop bits and flow code, in that order. Here
    // parity 0 means none and flow 0 means no flow control.
    const serialport_info wanted{38400, 8, 0, 1, 0};
    serialport_device *d = serialport_open(peer.path().c_str(), &wanted);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(serialport_isOpen(d), 1);
    EXPECT_EQ(serialport_getPath(d), peer.path());
    EXPECT_GE(serialport_fd(d), 0);
    // Close-on-exec keeps a program started by this process from inheriting the port and holding
    // the line open.
    EXPECT_NE(fcntl(serialport_fd(d), F_GETFD) & FD_CLOEXEC, 0);

    const termios t = peer.attributes();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
    // CREAD turns the receiver on and CLOCAL ignores the modem control lines, so a peer without a
    // carrier signal still works.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    // With VMIN 0 and VTIME 1 a read returns after at most a tenth of a second even if no byte
    // comes.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));

    const serialport_info *info = serialport_getInfo(d);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::memcmp(info, &wanted, sizeof wanted), 0);

    // Closed by hand and not through a Port, because the restored record can only be checked after
    // the close.
    serialport_close(d);
    EXPECT_TRUE(same_attributes(peer.attributes(), before));
}

TEST(SerialPortOpen, SettingsFoundOnTheLineAreReported) {
    PtyPair peer;
    termios t = peer.attributes();
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_iflag |= INPCK;
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    peer.set_attributes(t);

    // Null settings make the open take over what the line has: CSTOPB comes back as 2 stop bits
    // and CRTSCTS as flow code 1.
    Port port(serialport_open(peer.path().c_str(), nullptr));
    ASSERT_NE(port.device, nullptr);
    const serialport_info *info = serialport_getInfo(port.device);
    EXPECT_EQ(info->speed, 57600);
    EXPECT_EQ(info->data_bits, 8);  // a pseudo-terminal always runs 8 bits without parity
    EXPECT_EQ(info->stop_bits, 2);
    EXPECT_EQ(info->flow, 1);
    EXPECT_EQ(info->parity, 0);  // input checking without parity and with two stop bits
}

// One call of serialport_setInfo and the flag bits it must leave set or clear. A bit in neither
// mask is not checked: the space parity row, with both input masks 0, says nothing about input
// flags.
struct SetInfoCase {
    serialport_info settings;
    tcflag_t cflag_set, cflag_clear, iflag_set, iflag_clear;
};

// What a pseudo-terminal keeps of the line settings: speed, odd parity flag, stop bits, hardware and
// software flow control, input parity checking (it forces 8 bits without parity generation).
TEST(SerialPortSetInfo, EachSettingReachesTheLineAndReadsBack) {
    // The rows run in order on one open port, so each starts from the line its predecessor left.
    // The third row has to undo the CSTOPB, CRTSCTS and INPCK that the second one set.
    const SetInfoCase cases[] = {
        {{9600, 7, 2, 1, 0}, 0, PARODD | CSTOPB | CRTSCTS, INPCK, IXON | IXOFF | IXANY},
        {{19200, 8, 3, 2, 1}, PARODD | CSTOPB | CRTSCTS, 0, INPCK, IXON | IXOFF | IXANY},
        {{57600, 6, 0, 1, 2}, 0, CSTOPB | CRTSCTS, IXON | IXOFF | IXANY, INPCK},
        // Space parity clears the second stop bit, the stop-bit code then sets it again.
        {{38400, 8, 4, 2, 0}, CSTOPB, CRTSCTS, 0, 0},
    };
    PtyPair peer;
    Port port(serialport_open(peer.path().c_str(), nullptr));
    ASSERT_NE(port.device, nullptr);
    for (const SetInfoCase &c : cases) {
        SCOPED_TRACE(c.settings.speed);
        ASSERT_EQ(serialport_setInfo(port.device, c.settings), 0);
        const termios t = peer.attributes();
        EXPECT_EQ(t.c_cflag & c.cflag_set, c.cflag_set);
        EXPECT_EQ(t.c_cflag & c.cflag_clear, 0u);
        EXPECT_EQ(t.c_iflag & c.iflag_set, c.iflag_set);
        EXPECT_EQ(t.c_iflag & c.iflag_clear, 0u);
        // The B constants are codes and not the rates themselves, so the speed has to be mapped.
        // The default stands for 57600, the one speed left in the table; a row with a new speed
        // needs its own case.
        speed_t code = B0;
        switch (c.settings.speed) {
            case 9600:
                code = B9600;
                break;
            case 19200:
                code = B19200;
                break;
            case 38400:
                code = B38400;
                break;
            default:
                code = B57600;
                break;
        }
        EXPECT_EQ(cfgetispeed(&t), code);
        EXPECT_EQ(cfgetospeed(&t), code);
        EXPECT_EQ(std::memcmp(serialport_getInfo(port.device), &c.settings, sizeof c.settings), 0);
    }
}

TEST(SerialPortSetInfo, KeepCodesLeaveTheLineAsItWas) {
    PtyPair peer;
    Port port(serialport_open(peer.path().c_str(), nullptr));
    ASSERT_NE(port.device, nullptr);
    // Odd parity, two stop bits and hardware flow control are set first, so a keep code that
    // cleared its flag would show as a difference.
    ASSERT_EQ(serialport_setInfo(port.device, serialport_info{9600, 8, 3, 2, 1}), 0);
    const termios before = peer.attributes();
    // Parity 1, stop bits 3 and flow 5 are the keep codes. Speed and data bits have the values
    // already in force.
    ASSERT_EQ(serialport_setInfo(port.device, serialport_info{9600, 8, 1, 3, 5}), 0);
    EXPECT_TRUE(same_attributes(peer.attributes(), before));
}

TEST(SerialPortSetInfo, AnUnknownSpeedIsRefusedAndTheSettingsKept) {
    PtyPair peer;
    const serialport_info first{19200, 8, 0, 1, 0};
    Port port(serialport_open(peer.path().c_str(), &first));
    ASSERT_NE(port.device, nullptr);
    // No speed constant exists for 12345. The settings reported afterwards must still be those of
    // the open.
    EXPECT_EQ(serialport_setInfo(port.device, serialport_info{12345, 8, 0, 1, 0}), -1);
    EXPECT_EQ(std::memcmp(serialport_getInfo(port.device), &first, sizeof first), 0);
}

// Opens the port while watching for the thread this starts. The tests need that thread's id,
// because send_chunk uses it to tell when a block has been queued separately from the next one.
class SerialPortQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        const serialport_info settings{57600, 8, 0, 1, 0};
        receiver_ = torvi_test::thread_started_by(
            [&] { device_ = serialport_open(peer_.path().c_str(), &settings); });
        ASSERT_NE(device_, nullptr);
        ASSERT_NE(receiver_, -1) << "the open did not start one receive thread";
    }
    // Runs even when an ASSERT in SetUp failed, so the device may be null here. It closes the port
    // before the members are destroyed, which keeps the peer alive until then.
    void TearDown() override { serialport_close(device_); }

    // Sends one block and waits until the receive thread has queued it as a chunk of its own.
    void send_chunk(const Bytes &bytes) { ASSERT_TRUE(peer_.send_chunk(receiver_, bytes)); }

    PtyPair peer_;
    serialport_device *device_ = nullptr;
    int receiver_ = -1;
};

TEST_F(SerialPortQueue, WritesReachThePeerAndRepliesAreReadInChunks) {
    const Bytes request = {0x02, 0x10, 0x20, 0x03};
    EXPECT_EQ(serialport_write(device_, request.data(), static_cast<int>(request.size())), 4);
    EXPECT_EQ(peer_.receive(4), request);
    // An empty write and a null buffer count as nothing written, not as an error.
    EXPECT_EQ(serialport_write(device_, request.data(), 0), 0);
    EXPECT_EQ(serialport_write(device_, nullptr, 4), 0);
    EXPECT_EQ(serialport_pollout(device_, 100), 1);

    EXPECT_EQ(serialport_pollin(device_, 0), 0);
    peer_.send({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(wait_chunk(device_), 6);
    uint8_t buf[16] = {};
    // A read without room or without a buffer returns 0 and must leave the chunk queued: the next
    // read still gets all six bytes.
    EXPECT_EQ(serialport_read(device_, buf, 0), 0);
    EXPECT_EQ(serialport_read(device_, nullptr, 16), 0);
    EXPECT_EQ(serialport_read(device_, buf, sizeof buf), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(serialport_read(device_, buf, sizeof buf), 0);
}

// A signal that lands while a long write waits for room on the line cuts that write short; the rest
// still goes out and the whole length is reported.
TEST_F(SerialPortQueue, AWriteCutShortByASignalGoesOnWithTheRest) {
    // Far more than the line buffers, so the writer has to wait. The i / 251 term keeps the
    // pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is 1, so a lost or doubled
    // block of that size shows.
    Bytes block(256 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::promise<int> writer;
    auto written = std::async(std::launch::async, [&] {
        writer.set_value(torvi_test::current_tid());
        return serialport_write(device_, block.data(), static_cast<int>(block.size()));
    });
    const int tid = writer.get_future().get();
    // Nobody reads the peer's side yet: the line's buffer fills and the writer sleeps in its write.
    ASSERT_TRUE(torvi_test::wait_until_asleep(tid, "wait_woken")) << torvi_test::kernel_wait(tid);
    ASSERT_TRUE(torvi_test::interrupt(tid));
    // The peer must be drained before the result is asked for, since the write cannot finish while
    // the line is full.
    EXPECT_EQ(peer_.receive(block.size(), 10000), block);
    EXPECT_EQ(written.get(), static_cast<int>(block.size()));
}

TEST_F(SerialPortQueue, AReadTakesWholeChunksAndDropsTheRestOfTheLastOne) {
    send_chunk({1, 2, 3, 4, 5});
    send_chunk({6, 7, 8, 9, 10, 11, 12});
    ASSERT_EQ(serialport_pollin(device_, 0), 5);
    uint8_t buf[8] = {};
    // Five bytes come from the first chunk and three from the second. The remaining 9 to 12 are
    // dropped, so nothing waits afterwards.
    ASSERT_EQ(serialport_read(device_, buf, sizeof buf), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(serialport_pollin(device_, 0), 0);
}

TEST_F(SerialPortQueue, FlushDiscardsWhatWaits) {
    send_chunk({1, 2});
    send_chunk({3});
    // The 2 is the size of the head chunk, not the three bytes waiting in total.
    ASSERT_EQ(serialport_pollin(device_, 0), 2);
    serialport_flush(device_);
    EXPECT_EQ(serialport_pollin(device_, 0), 0);
}

TEST_F(SerialPortQueue, OnlyTheNewestHundredChunksAreKept) {
    constexpr int kSent = 130;
    for (int i = 0; i < kSent; ++i) {
        // An ASSERT inside send_chunk only leaves that helper, so this wrapper is needed to stop
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(send_chunk({static_cast<uint8_t>(i)})) << "chunk " << i;
    }
    std::vector<Bytes> chunks;
    uint8_t buf[2048];
    for (int len = serialport_pollin(device_, 0); len > 0; len = serialport_pollin(device_, 0)) {
        // Asking for exactly the head chunk's size takes one chunk at a time, which makes the
        // number of reads the number of chunks.
        ASSERT_EQ(serialport_read(device_, buf, static_cast<unsigned>(len)), len);
        chunks.emplace_back(buf, buf + len);
    }
    ASSERT_EQ(chunks.size(), 100u);
    Bytes all;
    for (const Bytes &c : chunks) {
        all.insert(all.end(), c.begin(), c.end());
    }
    // The oldest went, the order of the rest is kept, the newest is last.
    ASSERT_FALSE(all.empty());
    // The last value is 129. With 100 values rising by one, the first is 30, so the 30 oldest
    // chunks were the ones dropped.
    EXPECT_EQ(all.back(), kSent - 1);
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i], all[i - 1] + 1);
    }
}

TEST_F(SerialPortQueue, ReadPausesForTheTimeTheBytesTakeOnTheLine) {
    // 2880 bytes at 57600 bits per second and 10 bits a byte take half a second.
    ASSERT_EQ(serialport_setInfo(device_, serialport_info{57600, 8, 0, 1, 0}), 0);
    send_chunk({9});
    std::vector<uint8_t> buf(2880);
    const auto start = Clock::now();
    // The pause follows the size asked for, not the single byte received: 2880 * 10 / 57600 is 0.5
    // seconds.
    EXPECT_EQ(serialport_read(device_, buf.data(), static_cast<unsigned>(buf.size())), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(SerialPortQueue, PollinWaitsForAChunkOrItsTimeout) {
    const auto start = Clock::now();
    EXPECT_EQ(serialport_pollin(device_, 200), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));

    std::promise<int> reader;
    auto waiting = std::async(std::launch::async, [this, &reader] {
        reader.set_value(torvi_test::current_tid());
        return serialport_pollin(device_, 5000);
    });
    // The bytes are sent only once the reader sleeps, so they must wake a waiting call and not
    // just be found by it.
    ASSERT_TRUE(torvi_test::wait_until_asleep(reader.get_future().get(), "futex"));
    peer_.send({1, 2, 3});
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 3);
}

TEST(SerialPortClose, AReaderWaitingWithoutLimitGetsMinusOne) {
    PtyPair peer;
    serialport_device *d = serialport_open(peer.path().c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    std::promise<int> reader;
    auto waiting = std::async(std::launch::async, [d, &reader] {
        reader.set_value(torvi_test::current_tid());
        return serialport_pollin(d, -1);
    });
    // Closing before the reader is inside its wait would free the port under a call not yet made.
    EXPECT_TRUE(torvi_test::wait_until_asleep(reader.get_future().get(), "futex"))
        << "the reader never waited";
    serialport_close(d);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
}

TEST(SerialPortHangUp, TheReceiveThreadStopsWatchingAndKeepsWhatWasQueued) {
    PtyPair peer;
    serialport_device *device = nullptr;
    const int receiver =
        torvi_test::thread_started_by([&] { device = serialport_open(peer.path().c_str(), nullptr); });
    Port port(device);
    ASSERT_NE(port.device, nullptr);
    ASSERT_NE(receiver, -1);
    ASSERT_TRUE(peer.send_chunk(receiver, {7, 8, 9}));
    // Taken before the hang-up, so that the check below needs a new sleep and cannot be met by an
    // earlier one.
    const long long blocked = torvi_test::times_blocked(receiver);
    peer.hang_up();

    // A thread that kept polling the hung-up line would burn a core and never block in its poll again.
    EXPECT_TRUE(torvi_test::wait_until_asleep_again(receiver, "poll", blocked))
        << "the receive thread spins on the hung-up line";

    // The hang-up must not empty the queue: the chunk received before it is still delivered whole.
    EXPECT_EQ(serialport_pollin(port.device, 0), 3);
    uint8_t buf[8] = {};
    EXPECT_EQ(serialport_read(port.device, buf, sizeof buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(serialport_pollin(port.device, 0), 0);
}

TEST(SerialPortLeaks, TwoHundredOpenExchangeCloseCyclesLeaveNoDescriptorOrThread) {
    PtyPair peer;
    // Counted after the peer is made, so its own descriptors belong to the starting value.
    const int fds_before = torvi_test::open_descriptor_count();
    const int threads_before = torvi_test::thread_count();
    const serialport_info settings{57600, 8, 0, 1, 0};
    for (int i = 0; i < 200; ++i) {
        serialport_device *d = serialport_open(peer.path().c_str(), &settings);
        ASSERT_NE(d, nullptr);
        const uint8_t request[2] = {0x05, static_cast<uint8_t>(i)};
        ASSERT_EQ(serialport_write(d, request, 2), 2);
        ASSERT_EQ(peer.receive(2), Bytes(request, request + 2));
        peer.send({0x06, static_cast<uint8_t>(i)});
        ASSERT_EQ(serialport_pollin(d, 2000), 2);
        uint8_t reply[4] = {};
        ASSERT_EQ(serialport_read_timeout(d, reply, 2, 0), 2);
        // The cycle number in the reply shows that it belongs to this cycle and is not left over
        // from the one before.
        ASSERT_EQ(reply[1], static_cast<uint8_t>(i));
        serialport_close(d);
    }
    EXPECT_EQ(torvi_test::open_descriptor_count(), fds_before);
    // Counted right after the last close without waiting, so a receive thread that outlived its
    // close could show here.
    EXPECT_EQ(torvi_test::thread_count(), threads_before);
}

}  // namespace
