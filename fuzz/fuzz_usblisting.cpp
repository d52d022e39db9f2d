// The USB device listing parser on arbitrary text: every record it builds is consistent (counts
// match their arrays, slots are filled from the first, parents and children point into the list).
#include <set>

#include "core/usbview.h"
#include "fuzz_input.h"

namespace {

// The array sizes come from single-byte descriptor fields: a listing may not make them larger.
constexpr int kMaxCount = 255;

// Checks one record by pointer identity against listed, which must already hold the whole list: a
// parent or child may stand anywhere in it.
void check_device(const usb_device *device, const std::set<const usb_device *> &listed) {
    FUZZ_CHECK(device->max_children <= kMaxCount && device->config_count <= kMaxCount);
    // A negative count is accepted only without an array; the loop below then makes no pass.
    FUZZ_CHECK(device->max_children >= 0 || device->children == nullptr);
    bool empty_seen = false;
    for (int i = 0; device->children != nullptr && i < device->max_children; ++i) {
        const usb_device *child = device->children[i];
        if (child == nullptr) {
            empty_seen = true;
            continue;
        }
        // Slots A, B, null pass; A, null, B fail here at B, because a child follows an empty slot.
        FUZZ_CHECK(!empty_seen);
        FUZZ_CHECK(listed.count(child) == 1);
        // The link must agree in both directions, so one device cannot fill child slots of two
        // different parents.
        FUZZ_CHECK(child->parent == device);
    }
    FUZZ_CHECK(device->parent == nullptr || listed.count(device->parent) == 1);
    for (const char *text :
         {device->version, device->revision, device->manufacturer, device->product, device->serial}) {
        // The length is thrown away: walking to the terminator lets a memory checker catch an
        // unterminated or freed string.
        if (text != nullptr) (void)std::strlen(text);
    }
    for (int c = 0; device->configs != nullptr && c < device->config_count; ++c) {
        const usb_config *config = device->configs[c];
        // Unlike child slots, an empty configuration slot may stand anywhere, and so may empty
        // interface and endpoint slots.
        if (config == nullptr) continue;
        FUZZ_CHECK(config->interface_count <= kMaxCount);
        for (int i = 0; config->interfaces != nullptr && i < config->interface_count; ++i) {
            const usb_interface *interface = config->interfaces[i];
            if (interface == nullptr) continue;
            FUZZ_CHECK(interface->endpoint_count <= kMaxCount);
            // Only one direction is required: a driver name with bound 0 passes, as for "(none)".
            FUZZ_CHECK(interface->bound == 0 || interface->driver != nullptr);
            if (interface->driver != nullptr) (void)std::strlen(interface->driver);
            for (int e = 0; interface->endpoints != nullptr && e < interface->endpoint_count; ++e) {
                const usb_endpoint *endpoint = interface->endpoints[e];
                if (endpoint != nullptr) FUZZ_CHECK(endpoint->direction == 0 || endpoint->direction == 0x80);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // fmemopen may refuse a zero-length buffer, so empty input ends here.
    if (size == 0) return 0;
    FuzzCopy text(data, size);
    std::FILE *file = ::fmemopen(text.bytes, text.size, "r");
    if (file == nullptr) return 0;
    usb_device *list = torvi::read_usb_listing(file);
    std::fclose(file);
    std::set<const usb_device *> listed;
    // A separate first pass completes the set before any check looks up a device later in the
    // list.
    for (const usb_device *d = list; d != nullptr; d = d->next) listed.insert(d);
    for (const usb_device *d = list; d != nullptr; d = d->next) check_device(d, listed);
    free_usb_devices(list);
    return 0;
}
