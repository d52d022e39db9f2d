// Descriptor identity, used by the device registry to find a handle already open for a device.
#pragma once

#include "TorviPeripheral.h"

namespace torvi {

// True when both descriptors denote the same device: equal kinds and, for a USB device, equal bus
// and device numbers, or, for a serial line, equal paths. Other kinds never match.
bool same_device(const AL_Device &a, const AL_Device &b) noexcept;

}  // namespace torvi
