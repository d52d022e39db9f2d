// The hot-plug message parser on arbitrary messages: an accepted message gives 8-bit bus and device
// numbers and a device name that lies inside the message and ends there.
#include "core/netlink.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As received: the message followed by the zero the receive buffer always has after it.
    FuzzCopy message(data, size, true);
    const char *text = reinterpret_cast<const char *>(message.bytes);
    torvi::HotplugEvent event;
    if (!torvi::parse_hotplug_message(text, size, event)) return 0;
    FUZZ_CHECK(event.bus >= 0 && event.bus <= 255);
    FUZZ_CHECK(event.device >= 0 && event.device <= 255);
    if (event.name != nullptr) {
        FUZZ_CHECK(event.name >= text && event.name <= text + size);
        FUZZ_CHECK(event.name + std::strlen(event.name) <= text + size);
    }
    return 0;
}
