// Hot-plug monitor internals used by the USB channel.
#pragma once

namespace torvi {

// True on the hot-plug monitor's own thread (inside a plug-in or plug-out callback): code there
// must not wait for anything that waits for the monitor to stop.
bool linux_netlink_on_monitor_thread();

}  // namespace torvi
