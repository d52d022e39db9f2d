// Hot-plug monitor internals used by the USB channel.
#pragma once

#include <cstddef>

#include "TorviPeripheral.h"

namespace torvi {

// A USB device addition or removal as a kobject-uevent message announces it.
struct HotplugEvent {
    bool removal = false;
    int bus = 0;                 // low 8 bits of the bus number
    int device = 0;              // low 8 bits of the device number
    const char *name = nullptr;  // points into the message: the last part of DEVPATH, or null
};

// Reads one message of length bytes (zero-terminated strings; message[length] must be 0, so that
// the last value ends within the buffer). False for messages the monitor ignores: other actions
// or subsystems, missing keys, numbers that do not convert.
bool parse_hotplug_message(const char *message, std::size_t length, HotplugEvent &event);

// True on the hot-plug monitor's own thread (inside a plug-in or plug-out callback): code there
// must not wait for anything that waits for the monitor to stop.
bool linux_netlink_on_monitor_thread();

// Installs the USB channel layer's own removal handler. The monitor calls it for every removal,
// before plugout_cb and whatever plugout_cb holds, so that the channels of an unplugged device close
// also when the application started the monitor with its own callbacks or replaced plugout_cb.
void linux_netlink_set_channel_plugout(linux_netlink_cb handler);

}  // namespace torvi
