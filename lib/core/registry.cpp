// Device registry and request API: lists of the attached peripherals of the system's own make, and
// the process-wide table that lets every family asking for the same device share one handle.
#include <pthread.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/device.h"
#include "core/io.h"
#include "core/sync.h"
#include "internal.h"

namespace {

constexpr int kEntries = 100;
constexpr const char *kOwnManufacturer = "Torvi";
// How the peripherals name themselves while in their boot loader (two blanks before HID).
constexpr const char *kBootLoaderProduct = "TORVI BOOT  HID";

struct Entry {
    io_device *handle;
    int32_t users;
};

class Registry {
  public:
    Entry entries[kEntries] = {};
    int32_t used = 0;
    // Handles handed out while every entry was taken: never shared, closed by their one release.
    io_device **overflow = nullptr;
    int overflow_count = 0;
    int overflow_capacity = 0;

    bool keep_overflow(io_device *handle) {
        if (overflow_count == overflow_capacity) {
            const int capacity = overflow_capacity == 0 ? 8 : overflow_capacity * 2;
            auto *grown = static_cast<io_device **>(std::realloc(overflow, sizeof(io_device *) * capacity));
            if (grown == nullptr) {
                return false;
            }
            overflow = grown;
            overflow_capacity = capacity;
        }
        overflow[overflow_count++] = handle;
        return true;
    }

    bool release_overflow(io_device *handle) {
        for (int i = 0; i < overflow_count; ++i) {
            if (overflow[i] == handle) {
                overflow[i] = overflow[--overflow_count];
                io_close(handle);
                return true;
            }
        }
        return false;
    }

    // Set up on first use; the initialisation of a function's static is safe against concurrent calls.
    static Registry &get() {
        static Registry registry;
        return registry;
    }

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    Registry() { torvi::init_recursive_mutex(&mutex_); }

    pthread_mutex_t mutex_;
};

class RegistryLock {
  public:
    explicit RegistryLock(Registry &r) : registry_(r) { registry_.lock(); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
    ~RegistryLock() { registry_.unlock(); }

  private:
    Registry &registry_;
};

// The request type a handle was opened for: bits 16 to 23 of its mode word, a signed 8-bit value.
int request_type(const AL_Device &d) {
    return static_cast<int8_t>((d.mode >> 16) & 0xFF);
}

bool matches(const AL_Device &entry, const AL_Device *descriptor, unsigned int type) {
    const bool same_type = static_cast<int64_t>(type) == request_type(entry);
    if (descriptor != nullptr) {
        return torvi::same_device(entry, *descriptor) && (entry.kind != AL_DEVICE_USB || same_type);
    }
    return (entry.kind == AL_DEVICE_USB && same_type) ||
           (entry.kind == AL_DEVICE_SERIAL && type == AL_REQUEST_SERIAL);
}

AL_Device *usb_GetDeviceList(const usb_device *tree, const char *manufacturer, const char *product,
                             const char *serial, bool exact);
AL_Device *own_peripherals(const usb_device *tree);

// Opens the first of the system's own peripherals that opens; the listing is read once for the list
// and every open.
io_device *open_listed(unsigned int type) {
    const uint32_t interface_class = type == AL_REQUEST_PRINTER ? 7 : 3;
    usb_device *tree = get_usb_devices();
    AL_Device *list = own_peripherals(tree);
    io_device *handle = nullptr;
    for (AL_Device *d = list; d != nullptr && handle == nullptr; d = d->next) {
        d->mode = (type << 16) | 0xFF00 | interface_class;
        handle = torvi::io_open_in(d, tree);
    }
    AL_FreeDeviceList(list);
    free_usb_devices(tree);
    return handle;
}

bool passes(const char *value, const char *filter, bool exact, bool prefix) {
    if (filter == nullptr) {
        return true;
    }
    if (value == nullptr) {
        return false;
    }
    if (exact) {
        return std::strcmp(value, filter) == 0;
    }
    return prefix ? ::strncasecmp(value, filter, std::strlen(filter)) == 0 : ::strcasecmp(value, filter) == 0;
}

void copy_string(char (&field)[256], const char *value) {
    // The field is zero-filled; a string of 256 bytes or more fills it without a terminator.
    if (value != nullptr) {
        std::memcpy(field, value, strnlen(value, sizeof field));
    }
}

// One kind 0 descriptor for each device of the tree that passes the three filters, in listing order.
AL_Device *usb_GetDeviceList(const usb_device *tree, const char *manufacturer, const char *product,
                             const char *serial, bool exact) {
    AL_Device *first = nullptr;
    AL_Device **tail = &first;
    for (const usb_device *dev = tree; dev != nullptr; dev = dev->next) {
        if (!passes(dev->manufacturer, manufacturer, exact, true) ||
            !passes(dev->product, product, exact, false) || !passes(dev->serial, serial, exact, false)) {
            continue;
        }
        auto *d = static_cast<AL_Device *>(std::calloc(1, sizeof(AL_Device)));
        if (d == nullptr) {
            TORVI_LOGE("USB", "Insufficient memory");
            continue;
        }
        d->kind = AL_DEVICE_USB;
        d->info.usb.bus = static_cast<uint8_t>(dev->bus);
        d->info.usb.device = static_cast<uint8_t>(dev->number);
        d->info.usb.vendor_id = static_cast<uint16_t>(dev->vendor_id);
        d->info.usb.product_id = static_cast<uint16_t>(dev->product_id);
        copy_string(d->info.usb.product, dev->product);
        copy_string(d->info.usb.manufacturer, dev->manufacturer);
        copy_string(d->info.usb.serial, dev->serial);
        *tail = d;
        tail = &d->next;
    }
    return first;
}

// The devices whose manufacturer begins with "Torvi", then every boot loader: one reading of the
// listing serves both lists, in the order of two separate look-ups.
AL_Device *own_peripherals(const usb_device *tree) {
    AL_Device *own = usb_GetDeviceList(tree, kOwnManufacturer, nullptr, nullptr, false);
    AL_Device *boot = usb_GetDeviceList(tree, nullptr, kBootLoaderProduct, nullptr, false);
    if (own == nullptr) {
        return boot;
    }
    AL_Device *last = own;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = boot;
    return own;
}

}  // namespace

extern "C" {

TORVI_API AL_Device *usb_GetDeviceList(const char *manufacturer, const char *product, const char *serial,
                                       int exact) {
    usb_device *tree = get_usb_devices();
    AL_Device *list = usb_GetDeviceList(tree, manufacturer, product, serial, exact != 0);
    free_usb_devices(tree);
    return list;
}

TORVI_API AL_Device *AL_GetUSBDeviceList(void) {
    usb_device *tree = get_usb_devices();
    AL_Device *list = own_peripherals(tree);
    free_usb_devices(tree);
    return list;
}

TORVI_API io_device *AL_RequestDevice(AL_Device *descriptor, unsigned int type) {
    Registry &registry = Registry::get();
    RegistryLock guard(registry);

    if (registry.used > 0) {
        // A handle whose channel closed underneath (an unplug) is never handed out again: its holders
        // still release it, and the request opens the device afresh in an entry of its own.
        for (Entry &e : registry.entries) {
            if (e.handle != nullptr && matches(*io_GetInfo(e.handle), descriptor, type) &&
                io_isOpen(e.handle) != 0) {
                ++e.users;
                return e.handle;
            }
        }
    }

    io_device *handle = nullptr;
    if (descriptor != nullptr) {
        if (descriptor->kind == AL_DEVICE_USB) {
            descriptor->mode = type == AL_REQUEST_PRINTER ? 0xFF07u : ((type & 0xFFu) << 16) | 0xFF03u;
        }
        handle = io_open(descriptor);
    } else if (type == AL_REQUEST_PRINTER || type == AL_REQUEST_HID || type == AL_REQUEST_HID_LONG) {
        handle = open_listed(type);
    }
    if (handle == nullptr) {
        return nullptr;
    }
    for (Entry &e : registry.entries) {
        if (e.handle == nullptr) {
            e.handle = handle;
            e.users = 1;
            ++registry.used;
            return handle;
        }
    }
    // A full registry still hands out the handle, unshared; its release closes it. One that cannot be
    // kept could never be closed by its release, so it is not handed out.
    if (!registry.keep_overflow(handle)) {
        io_close(handle);
        return nullptr;
    }
    return handle;
}

TORVI_API int AL_ReleaseDevice(io_device *handle) {
    if (handle == nullptr) {
        return 0;
    }
    Registry &registry = Registry::get();
    RegistryLock guard(registry);
    for (Entry &e : registry.entries) {
        if (e.handle == handle) {
            if (--e.users <= 0) {
                io_close(handle);
                e.handle = nullptr;
                e.users = 0;
                --registry.used;
            }
            return 0;
        }
    }
    registry.release_overflow(handle);
    return 0;
}

}  // extern "C"
