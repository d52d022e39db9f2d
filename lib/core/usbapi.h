// USB channel internals used by other units of the device core.
#pragma once

#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi {

// usbapi_enumerate over a device tree the caller has read already (and still owns).
usbapi_info *usbapi_enumerate_in(const usb_device *devices, int vendor_id, int product_id);

// The bodies of the exported channel calls that one exchange makes, called directly by the I/O
// channel layer rather than through the exported names.
int usb_is_open(usbapi_device *device);
int usb_write(usbapi_device *device, const std::uint8_t *data, int length);
int usb_read_within(usbapi_device *device, std::uint8_t *buffer, unsigned int size, int timeout);
void usb_flush(usbapi_device *device);
// Closes the channel, as its unplug does, when its node already reports the device gone (a hang-up
// the hot-plug monitor has not acted on yet); true when it did.
bool usb_close_if_gone(usbapi_device *device);

}  // namespace torvi
