// HID report IDs of the I/O channel layer, reachable by white-box tests.
#pragma once

#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi {

// Report ID of the short-report scheme (request type 1) for a payload of length bytes; 0x00, logged,
// for a payload no report holds.
std::uint8_t HID_GetReportID(std::uint16_t length);

// Report ID of the long-report scheme (request type 3); 0x00, logged, for an oversized payload.
std::uint8_t HID_Update_GetReportID(int length);

}  // namespace torvi
