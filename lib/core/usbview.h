// USB device listing internals, reachable by white-box tests and fuzzing.
#pragma once

#include <cstdio>

#include "TorviPeripheral.h"

namespace torvi {

// Builds the device tree from a listing in the kernel's text format, read line by line from file
// (which stays open), finding the node of every interface with a driver through sysfs and "/dev".
// Null for an empty listing or when the line buffer cannot be allocated.
usb_device *read_usb_listing(std::FILE *file);

}  // namespace torvi
