// The rule by which the registry decides that two descriptors name the same device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/device.h"

namespace {

AL_Device usb(int bus, int device, const char *product) {
    AL_Device d{};
    d.kind = AL_DEVICE_USB;
    d.info.usb.bus = static_cast<std::uint8_t>(bus);
    d.info.usb.device = static_cast<std::uint8_t>(device);
    (void)std::snprintf(d.info.usb.product, sizeof d.info.usb.product, "%s", product);
    return d;
}

AL_Device serial(const char *path, std::uint16_t baud) {
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    (void)std::snprintf(d.info.serial.path, sizeof d.info.serial.path, "%s", path);
    d.info.serial.baud = baud;
    return d;
}

TEST(DeviceIdentity, Rules) {
    AL_Device other_kind = usb(1, 2, "x");
    other_kind.kind = 2;
    AL_Device other_ids = usb(1, 2, "printer");
    other_ids.info.usb.vendor_id = 0xFFFF;
    other_ids.mode = 0x00010003;

    struct Case {
        const char *what;
        AL_Device a, b;
        bool same;
    };
    const Case cases[] = {
        {"same bus and device, other strings", usb(1, 2, "printer"), usb(1, 2, "display"), true},
        {"other vendor ID and mode", usb(1, 2, "printer"), other_ids, true},
        {"other bus", usb(1, 2, "printer"), usb(2, 2, "printer"), false},
        {"other device number", usb(1, 2, "printer"), usb(1, 3, "printer"), false},
        {"same path, other speed", serial("/dev/ttyS1", 9600), serial("/dev/ttyS1", 57600), true},
        {"paths differ in case", serial("/dev/ttyS1", 9600), serial("/dev/ttys1", 9600), false},
        {"USB against serial", usb(0, 0, ""), serial("", 0), false},
        {"unknown kinds", other_kind, other_kind, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(torvi::same_device(c.a, c.b), c.same);
        EXPECT_EQ(torvi::same_device(c.b, c.a), c.same);
    }
}

// A path that fills all 256 bytes has no terminating zero; the comparison stays inside the field.
TEST(DeviceIdentity, FullLengthSerialPath) {
    AL_Device a = serial("", 0);
    AL_Device b = serial("", 0);
    std::memset(a.info.serial.path, 'p', sizeof a.info.serial.path);
    std::memset(b.info.serial.path, 'p', sizeof b.info.serial.path);
    a.info.serial.baud = 0x4141;
    b.info.serial.baud = 0x4242;
    EXPECT_TRUE(torvi::same_device(a, b));
    b.info.serial.path[255] = 'q';
    EXPECT_FALSE(torvi::same_device(a, b));
}

}  // namespace
