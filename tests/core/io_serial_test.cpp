// I/O channel layer over serial descriptors on pseudo-terminal peers: opening, dispatch, the
// discard-before-write rule, the exchange lock and null handles.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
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

AL_Device serial_descriptor(const std::string &path, uint16_t baud) {
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strncpy(d.info.serial.path, path.c_str(), sizeof d.info.serial.path - 1);
    d.info.serial.baud = baud;
    return d;
}

TEST(IoNull, NullHandlesAnswerAsDocumented) {
    uint8_t buf[4] = {};
    EXPECT_EQ(io_open(nullptr), nullptr);
    EXPECT_EQ(io_read(nullptr, buf, 4), -1);
    EXPECT_EQ(io_pollin(nullptr, 0), -1);
    EXPECT_EQ(io_pollout(nullptr, 0), -1);
    EXPECT_EQ(io_write(nullptr, buf, 4), 0);
    EXPECT_EQ(io_isOpen(nullptr), 0);
    EXPECT_EQ(io_lock(nullptr), 0);
    EXPECT_EQ(io_unlock(nullptr), 0);
    EXPECT_EQ(io_GetInfo(nullptr), nullptr);
    io_flush(nullptr);
    io_close(nullptr);
}

TEST(IoOpen, DescriptorsThatNameNoChannelGiveNull) {
    AL_Device other = serial_descriptor("/dev/null", 9600);
    other.kind = 2;
    EXPECT_EQ(io_open(&other), nullptr);
    const AL_Device missing = serial_descriptor("/dev/no-such-line", 9600);
    EXPECT_EQ(io_open(&missing), nullptr);
    // A path that fills the whole field has no terminator; it must be read within the field.
    AL_Device unterminated = serial_descriptor("", 9600);
    std::memset(unterminated.info.serial.path, 'x', sizeof unterminated.info.serial.path);
    EXPECT_EQ(io_open(&unterminated), nullptr);
}

class IoSerial : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptor_ = serial_descriptor(peer_.path(), 19200);
        descriptor_.mode = 0x00010203;  // no meaning for a serial line, but copied as it is
        receiver_ = torvi_test::thread_started_by([&] { handle_ = io_open(&descriptor_); });
        ASSERT_NE(handle_, nullptr);
        ASSERT_NE(receiver_, -1) << "the open did not start one receive thread";
    }
    void TearDown() override { io_close(handle_); }

    // Sends one block and waits until the receive thread has queued it as a chunk of its own.
    void send_chunk(const Bytes &bytes) { ASSERT_TRUE(peer_.send_chunk(receiver_, bytes)); }

    PtyPair peer_;
    AL_Device descriptor_{};
    io_device *handle_ = nullptr;
    int receiver_ = -1;
};

TEST_F(IoSerial, TheHandleKeepsItsOwnCopyAndTheLineRunsAtTheDescriptorsSpeed) {
    const AL_Device *copy = io_GetInfo(handle_);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &descriptor_);
    EXPECT_EQ(std::memcmp(copy, &descriptor_, sizeof descriptor_), 0);
    EXPECT_EQ(io_isOpen(handle_), 1);
    const termios t = peer_.attributes();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | INPCK), 0u);
}

TEST_F(IoSerial, AnExchangeWritesUnchangedAndReadsTheReply) {
    const Bytes request = {0x02, 0x41, 0x42, 0x03};
    EXPECT_EQ(io_pollout(handle_, 100), 1);
    ASSERT_EQ(io_write(handle_, request.data(), 4), 4);
    EXPECT_EQ(peer_.receive(4), request);
    peer_.send({0x06, 0x01});
    ASSERT_EQ(io_pollin(handle_, 2000), 2);
    uint8_t reply[16] = {};
    EXPECT_EQ(io_read(handle_, reply, sizeof reply), 2);
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0x06, 0x01}));
    EXPECT_EQ(io_read(handle_, reply, sizeof reply), 0);
}

TEST_F(IoSerial, WritingDiscardsEveryChunkStillWaiting) {
    send_chunk({1});
    send_chunk({2, 2});
    send_chunk({3, 3, 3});
    ASSERT_EQ(io_pollin(handle_, 0), 1);
    ASSERT_EQ(io_write(handle_, "\x05", 1), 1);
    EXPECT_EQ(io_pollin(handle_, 0), 0);
}

TEST_F(IoSerial, FlushDiscardsAndNegativeSizesReadNothing) {
    send_chunk({1, 2, 3});
    // The receive thread has read the bytes; wait until it has also queued them.
    ASSERT_EQ(io_pollin(handle_, 2000), 3);
    uint8_t buf[4] = {};
    EXPECT_EQ(io_read(handle_, buf, -1), 0);
    EXPECT_EQ(io_write(handle_, buf, -5), 0);
    ASSERT_EQ(io_pollin(handle_, 0), 0) << "the write discarded what waited";
    send_chunk({4});
    ASSERT_EQ(io_pollin(handle_, 2000), 1);
    io_flush(handle_);
    EXPECT_EQ(io_pollin(handle_, 0), 0);
}

TEST_F(IoSerial, TheExchangeLockIsRecursive) {
    ASSERT_EQ(io_lock(handle_), 0);
    ASSERT_EQ(io_lock(handle_), 0);
    std::atomic<bool> taken{false};
    std::promise<int> other_tid;
    auto other = std::async(std::launch::async, [this, &taken, &other_tid] {
        other_tid.set_value(torvi_test::current_tid());
        io_lock(handle_);
        taken = true;
        io_unlock(handle_);
    });
    const int waiter = other_tid.get_future().get();
    EXPECT_EQ(io_unlock(handle_), 0);
    // The other thread blocks on the lock still held once (or takes it, if one unlock freed it).
    while (!taken.load() && torvi_test::kernel_wait(waiter).find("futex") == std::string::npos) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(taken.load()) << "one unlock of two must keep the lock";
    EXPECT_EQ(io_unlock(handle_), 0);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(taken.load());
}

TEST_F(IoSerial, ADescriptorTurnedToAnotherKindMakesTheHandleDoNothing) {
    AL_Device *copy = io_GetInfo(handle_);
    copy->kind = 7;
    uint8_t buf[4] = {};
    EXPECT_EQ(io_write(handle_, buf, 4), -1);
    EXPECT_EQ(io_read(handle_, buf, 4), -1);
    EXPECT_EQ(io_pollin(handle_, 0), -1);
    EXPECT_EQ(io_pollout(handle_, 0), -1);
    EXPECT_EQ(io_isOpen(handle_), 0);
    // io_close still closes the serial channel it opened (the fixture's TearDown).
}

}  // namespace
