// Layout checks of the records shared with callers, as they must be on the 32-bit ARM target.
#include <cstddef>

#include "TorviPeripheral.h"

#if defined(__arm__)
static_assert(sizeof(void *) == 4);
static_assert(offsetof(AL_Device, kind) == 0);
static_assert(offsetof(AL_Device, info.usb.bus) == 4);
static_assert(offsetof(AL_Device, info.usb.device) == 5);
static_assert(offsetof(AL_Device, info.usb.vendor_id) == 6);
static_assert(offsetof(AL_Device, info.usb.product_id) == 8);
static_assert(offsetof(AL_Device, info.usb.product) == 10);
static_assert(offsetof(AL_Device, info.usb.manufacturer) == 266);
static_assert(offsetof(AL_Device, info.usb.serial) == 522);
static_assert(offsetof(AL_Device, info.serial.path) == 4);
static_assert(offsetof(AL_Device, info.serial.baud) == 260);
static_assert(offsetof(AL_Device, mode) == 780);
static_assert(offsetof(AL_Device, next) == 784);
static_assert(sizeof(AL_Device) == 788);
static_assert(sizeof(byte_buffer) == 8);
static_assert(offsetof(byte_buffer, size) == 4);
#endif
