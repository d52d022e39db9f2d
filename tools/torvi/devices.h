// The attached USB devices as the library lists them, and the choice of the device a verb drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "context.h"

namespace torvi_cli {

struct TreeDeleter {
    void operator()(usb_device *list) const { free_usb_devices(list); }
};
using UsbTree = std::unique_ptr<usb_device, TreeDeleter>;

// The listing tree; empty when nothing is attached or the listing cannot be read.
UsbTree read_tree();
// Why neither of the kernel's USB listing files can be read ("" when one can): the paths looked
// for and the reason, for a person.
std::string listing_problem();
// Reports that the listing cannot be read (exit status kExitNoListing) when it cannot; true when
// it can.
bool check_listing(Context &ctx);
// The place ("1-6") of the listed device that `usb` describes (by bus and device number).
std::string place_of(const AL_Device &usb);
// The device nodes of the listed device that `usb` describes (by bus and device number).
std::vector<std::string> device_nodes(const AL_Device &usb);
// A library result of opening a device: the library's -5 says no more than "cannot be opened",
// so the device's nodes are tried here to name the node and the cause (missing, permission
// denied, busy). Returns true when the result was 0.
bool check_open(Context &ctx, int code, const std::vector<std::string> &nodes);
bool check_open(Context &ctx, int code, const AL_Device &device);
// The device's place as the kernel names it in sysfs and hot-plug events: "1-2.3" (the ports from the
// root hub down, counted from 1); "usb1" for the root hub of bus 1.
std::string port_path(const usb_device *device);
// The first interface of the device's first configuration with this class, or null.
const usb_interface *find_interface(const usb_device *device, int interface_class);
bool is_own_make(const usb_device *device);

// What a family looks for among the system's own peripherals when --device is not given.
struct DeviceNeeds {
    const char *family;              // "receipt printer", for messages
    int interface_class;             // 7 printer class, 3 HID
    bool hid_only;                   // every interface of the device is HID (not the printer's status side)
    std::vector<std::string> words;  // lower-case words of the product string that mark the family
    std::vector<std::string> not_words = {};  // words that mark another family's device
    bool first_will_do = false;               // several candidates: the first, not a refusal
};

// Picks the device to open: the one --device names (any attached device), else the family's default
// among the system's own peripherals (a device whose product names the family, or the only
// candidate). Fills `out` as a USB descriptor; on failure reports through ctx and returns false.
bool select_device(Context &ctx, const DeviceNeeds &needs, AL_Device &out);
// Every attached device that can be the family's, those whose product names the family first.
struct FamilyDevice {
    AL_Device descriptor;
    std::string path;  // "1-6"
};
std::vector<FamilyDevice> family_devices(const DeviceNeeds &needs);
// The family's default device without --device, reporting nothing when there is none.
bool find_default_device(const DeviceNeeds &needs, AL_Device &out);

}  // namespace torvi_cli
