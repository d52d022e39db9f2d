// The descriptor an application would take from the device list for a device of the simulated
// terminal: bus, device number and IDs, with the mode word given.
#pragma once

#include <cstdint>

#include "TorviPeripheral.h"
#include "sim/usb.h"

namespace torvi_test {

inline AL_Device UsbDescriptor(const sim::UsbDevice &dev, uint32_t mode = 0) {
    AL_Device d{};
    d.kind = AL_DEVICE_USB;
    d.info.usb.bus = static_cast<uint8_t>(dev.bus());
    d.info.usb.device = static_cast<uint8_t>(dev.number());
    d.info.usb.vendor_id = dev.desc().vendor_id;
    d.info.usb.product_id = dev.desc().product_id;
    d.mode = mode;
    return d;
}

// The mode word AL_RequestDevice writes for a HID request of this type.
inline uint32_t HidMode(unsigned type) {
    return (type << 16) | 0xFF03;
}

}  // namespace torvi_test
