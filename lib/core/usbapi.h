// USB channel internals used by other units of the device core.
#pragma once

#include "TorviPeripheral.h"

namespace torvi {

// usbapi_enumerate over a device tree the caller has read already (and still owns).
usbapi_info *usbapi_enumerate_in(const usb_device *devices, int vendor_id, int product_id);

}  // namespace torvi
