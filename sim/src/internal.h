// Helpers shared by the simulator's own source files.
#pragma once

#include <string>

#include "sim/usb.h"

namespace sim {

const char *ListingClassName(int cls);
std::string DefaultDriver(const InterfaceSpec &intf);
int InterfaceCount(const ConfigSpec &config);
// One device record of the listing, starting with the kernel's blank line before "T:".
std::string FormatListingRecord(const UsbDeviceSpec &desc, int level, int parent_number, int count,
                                bool root_hub);

}  // namespace sim
