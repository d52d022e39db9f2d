// Hot-plug helpers of the tests: the callback variables as the monitor thread writes them, a bounded
// wait for a channel that an unplug closes, and the kernel's removal message for a simulated device.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TorviPeripheral.h"
#include "sim/uevent.h"
#include "sim/usb.h"

namespace torvi_test {

// The callback variables are also written by the monitor thread.
inline linux_netlink_cb Callback(const linux_netlink_cb &variable) {
    return __atomic_load_n(&variable, __ATOMIC_ACQUIRE);
}

// Waits until the hot-plug monitor has closed the channel; false when it stays open.
inline bool WaitClosed(usbapi_device *channel, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (usbapi_isOpen(channel) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The kernel's "remove" message for a USB device that in fact stays plugged, so that the hot-plug
// monitor closes its channels and a test can open it again at once.
inline std::string RemoveMessage(const sim::UsbDevice &dev) {
    char busnum[16];
    char devnum[16];
    std::snprintf(busnum, sizeof busnum, "BUSNUM=%03d", dev.bus());
    std::snprintf(devnum, sizeof devnum, "DEVNUM=%03d", dev.number());
    return sim::FormatUevent("remove@" + dev.devpath(),
                             {"ACTION=remove", "DEVPATH=" + dev.devpath(), "SUBSYSTEM=usb",
                              "DEVTYPE=usb_device", busnum, devnum, "SEQNUM=1"});
}

}  // namespace torvi_test
