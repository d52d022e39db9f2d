// Layout checks of the records shared with callers, as they must be on the 32-bit ARM target.
#include <cstddef>

#include "TorviPeripheral.h"

// The board build (TORVI_BOARD_BUILD) is for the board's ARM926EJ-S: ARMv5TE, ARM and Thumb-1 code,
// no floating-point unit, the soft-float EABI. A compiler set for another core (armhf's ARMv7 with
// VFP, a host compiler) would build a library that dies on the board with an illegal instruction.
#if defined(TORVI_BOARD_BUILD)
#if defined(__arm__) && defined(__ARM_EABI__) && __ARM_ARCH == 5 && defined(__ARM_ARCH_5TE__) && \
    !defined(__thumb2__) && !defined(__ARM_FP) && !defined(__ARM_PCS_VFP) && defined(__SOFTFP__)
constexpr bool kBuiltForBoardCore = true;
#else
constexpr bool kBuiltForBoardCore = false;
#endif
static_assert(kBuiltForBoardCore,
              "the board build targets the ARM926EJ-S: -march=armv5te -mfloat-abi=soft (Debian armel)");
#endif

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
