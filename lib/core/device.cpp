// Device descriptors: identity and the list functions.
#include "core/device.h"

#include <cstdlib>
#include <cstring>

namespace torvi {

bool same_device(const AL_Device &a, const AL_Device &b) noexcept {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case AL_DEVICE_USB:
            return a.info.usb.bus == b.info.usb.bus && a.info.usb.device == b.info.usb.device;
        case AL_DEVICE_SERIAL:
            // Bounded: a path filling all 256 bytes has no terminating zero.
            return std::strncmp(a.info.serial.path, b.info.serial.path, sizeof a.info.serial.path) == 0;
        default:
            return false;
    }
}

}  // namespace torvi

extern "C" {

TORVI_API AL_Device *AL_DeviceDup(const AL_Device *descriptor) {
    if (descriptor == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<AL_Device *>(std::malloc(sizeof(AL_Device)));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, descriptor, sizeof(AL_Device));
    copy->next = nullptr;
    return copy;
}

TORVI_API void AL_FreeDeviceList(AL_Device *list) {
    while (list != nullptr) {
        AL_Device *next = list->next;
        std::free(list);
        list = next;
    }
}

}  // extern "C"
