// Device registry with serial peers on pseudo-terminals: sharing and user counts, the serial
// look-up, handles the registry does not own, the full registry, and the mode words it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TorviPeripheral.h"
#include "pty_pair.h"

namespace {

using torvi_test::PtyPair;

AL_Device serial_descriptor(const std::string &path) {
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    std::strncpy(d.info.serial.path, path.c_str(), sizeof d.info.serial.path - 1);
    d.info.serial.baud = 57600;
    return d;
}

TEST(RegistrySerial, OneLineRequestedWithTwoTypesIsSharedAndClosedByTheLastRelease) {
    PtyPair peer;
    const int fds_before = torvi_test::open_descriptor_count();
    AL_Device d = serial_descriptor(peer.path());
    io_device *first = AL_RequestDevice(&d, AL_REQUEST_PRINTER);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(d.mode, 0u) << "a serial descriptor is opened unchanged";
    AL_Device again = serial_descriptor(peer.path());
    EXPECT_EQ(AL_RequestDevice(&again, AL_REQUEST_HID), first);

    // The serial look-up finds it too, counting a third user.
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), first);
    EXPECT_EQ(AL_ReleaseDevice(first), 0);
    EXPECT_EQ(AL_ReleaseDevice(first), 0);
    EXPECT_EQ(io_isOpen(first), 1);
    EXPECT_EQ(AL_ReleaseDevice(first), 0);
    EXPECT_EQ(torvi_test::open_descriptor_count(), fds_before) << "the last release closes the line";
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), nullptr);
}

TEST(RegistrySerial, LookUpsWithoutADescriptor) {
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), nullptr) << "nothing registered";
    EXPECT_EQ(AL_RequestDevice(nullptr, 4), nullptr);
    EXPECT_EQ(AL_ReleaseDevice(nullptr), 0);
}

TEST(RegistrySerial, AHandleTheRegistryDoesNotHoldIsLeftOpen) {
    PtyPair peer;
    const AL_Device d = serial_descriptor(peer.path());
    io_device *own = io_open(&d);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(AL_ReleaseDevice(own), 0);
    EXPECT_EQ(io_isOpen(own), 1);
    io_close(own);
}

TEST(RegistrySerial, ADescriptorThatDoesNotOpenGivesNullAndRegistersNothing) {
    AL_Device d = serial_descriptor("/dev/no-such-line");
    EXPECT_EQ(AL_RequestDevice(&d, AL_REQUEST_PRINTER), nullptr);
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), nullptr);
}

TEST(RegistrySerial, TheHundredAndFirstHandleIsGivenOutUnsharedAndClosedByItsRelease) {
    std::vector<std::unique_ptr<PtyPair>> peers;
    for (int i = 0; i < 101; ++i) {
        peers.push_back(std::make_unique<PtyPair>());
    }
    const int fds_before = torvi_test::open_descriptor_count();
    const int threads_before = torvi_test::thread_count();
    std::vector<io_device *> registered;
    for (int i = 0; i < 100; ++i) {
        AL_Device d = serial_descriptor(peers[i]->path());
        io_device *h = AL_RequestDevice(&d, AL_REQUEST_PRINTER);
        ASSERT_NE(h, nullptr) << i;
        registered.push_back(h);
    }
    AL_Device last = serial_descriptor(peers[100]->path());
    io_device *extra = AL_RequestDevice(&last, AL_REQUEST_PRINTER);
    ASSERT_NE(extra, nullptr);
    io_device *second = AL_RequestDevice(&last, AL_REQUEST_PRINTER);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, extra) << "a handle outside the registry is not shared";
    // Registered ones are still shared.
    AL_Device first = serial_descriptor(peers[0]->path());
    EXPECT_EQ(AL_RequestDevice(&first, AL_REQUEST_HID), registered[0]);
    EXPECT_EQ(AL_ReleaseDevice(registered[0]), 0);

    EXPECT_EQ(AL_ReleaseDevice(extra), 0);
    EXPECT_EQ(AL_ReleaseDevice(second), 0);
    for (io_device *h : registered) {
        EXPECT_EQ(AL_ReleaseDevice(h), 0);
    }
    EXPECT_EQ(torvi_test::open_descriptor_count(), fds_before);
    EXPECT_EQ(torvi_test::thread_count(), threads_before);
}

TEST(RegistrySerial, TwoHundredRequestExchangeReleaseCyclesLeaveNoDescriptorOrThread) {
    PtyPair peer;
    const int fds_before = torvi_test::open_descriptor_count();
    const int threads_before = torvi_test::thread_count();
    for (int i = 0; i < 200; ++i) {
        AL_Device d = serial_descriptor(peer.path());
        io_device *h = AL_RequestDevice(&d, AL_REQUEST_PRINTER);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(io_lock(h), 0);
        const uint8_t request[2] = {0x05, static_cast<uint8_t>(i)};
        ASSERT_EQ(io_write(h, request, 2), 2);
        ASSERT_EQ(peer.receive(2), std::vector<uint8_t>(request, request + 2));
        peer.send({0x06, static_cast<uint8_t>(i)});
        ASSERT_EQ(io_pollin(h, 2000), 2);
        uint8_t reply[2] = {};
        ASSERT_EQ(io_read(h, reply, 2), 2);
        ASSERT_EQ(reply[1], static_cast<uint8_t>(i));
        ASSERT_EQ(io_unlock(h), 0);
        ASSERT_EQ(AL_ReleaseDevice(h), 0);
    }
    EXPECT_EQ(torvi_test::open_descriptor_count(), fds_before);
    EXPECT_EQ(torvi_test::thread_count(), threads_before);
}

struct ModeCase {
    unsigned int type;
    uint32_t mode;
};

// The mode word is written into the caller's USB descriptor before the open is tried, so it shows
// even for a device that is not attached.
TEST(RegistryModeWord, EachRequestTypeWritesItsModeWord) {
    const ModeCase cases[] = {
        {0, 0xFF07u}, {1, 0x01FF03u}, {3, 0x03FF03u}, {2, 0x02FF03u}, {0x1FF, 0xFFFF03u}};
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.type);
        AL_Device d{};
        d.kind = AL_DEVICE_USB;
        d.info.usb.bus = 250;
        d.info.usb.device = 250;
        d.mode = 0xDEADBEEF;
        EXPECT_EQ(AL_RequestDevice(&d, c.type), nullptr);
        EXPECT_EQ(d.mode, c.mode);
    }
}

}  // namespace
