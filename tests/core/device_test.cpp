// Descriptor copies and list release through the shipping library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TorviPeripheral.h"

namespace {

struct ListFree {
    void operator()(AL_Device *list) const { AL_FreeDeviceList(list); }
};
using List = std::unique_ptr<AL_Device, ListFree>;

AL_Device *usb_node(std::uint8_t bus, std::uint8_t device, const char *product) {
    auto *d = static_cast<AL_Device *>(std::calloc(1, sizeof(AL_Device)));
    d->kind = AL_DEVICE_USB;
    d->info.usb.bus = bus;
    d->info.usb.device = device;
    d->info.usb.vendor_id = 0x1234;
    d->info.usb.product_id = 0x5678;
    (void)std::snprintf(d->info.usb.product, sizeof d->info.usb.product, "%s", product);
    (void)std::snprintf(d->info.usb.manufacturer, sizeof d->info.usb.manufacturer, "%s", "Torvi");
    d->mode = 0x0001FF03;
    return d;
}

TEST(DeviceList, DupOfMiddleNodeIsASingleNode) {
    List head(usb_node(1, 2, "first"));
    head->next = usb_node(1, 3, "middle");
    head->next->next = usb_node(2, 4, "last");
    AL_Device *middle = head->next;

    AL_Device *copy = AL_DeviceDup(middle);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, middle);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(std::memcmp(copy, middle, offsetof(AL_Device, next)), 0) << "every field but next is copied";

    AL_FreeDeviceList(copy);
    // The list is intact after the copy is freed (the sanitizer build catches a use after free).
    EXPECT_STREQ(head->next->info.usb.product, "middle");
    EXPECT_STREQ(head->next->next->info.usb.product, "last");
}

TEST(DeviceList, SerialDescriptorCopy) {
    AL_Device serial{};
    serial.kind = AL_DEVICE_SERIAL;
    (void)std::snprintf(serial.info.serial.path, sizeof serial.info.serial.path, "%s", "/dev/ttyS1");
    serial.info.serial.baud = 57600;
    serial.next = &serial;  // a caller's link is never followed or kept

    AL_Device *copy = AL_DeviceDup(&serial);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, AL_DEVICE_SERIAL);
    EXPECT_STREQ(copy->info.serial.path, "/dev/ttyS1");
    EXPECT_EQ(copy->info.serial.baud, 57600);
    EXPECT_EQ(copy->next, nullptr);
    AL_FreeDeviceList(copy);
}

TEST(DeviceList, NullIsAccepted) {
    EXPECT_EQ(AL_DeviceDup(nullptr), nullptr);
    AL_FreeDeviceList(nullptr);
}

}  // namespace
