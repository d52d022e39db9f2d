// USB device listing: builds the tree of attached USB devices from the kernel's text listing and
// finds, through sysfs and "/dev", the character device node of every interface with a driver.
// Directory entries and file status with 64-bit inode numbers on the 32-bit target too: readdir
// would otherwise stop at the first entry whose inode number does not fit in 32 bits.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/usbview.h"

#include "TorviPeripheral.h"
#include "internal.h"

namespace {

constexpr const char *kTag = "usbview";
constexpr const char *kSysfsDevices = "/sys/bus/usb/devices";
constexpr const char *kDevDir = "/dev";
constexpr int kHidClass = 3;
constexpr std::size_t kLineSize = 2048;

struct DeviceNumberHash {
    std::size_t operator()(dev_t number) const noexcept {
        return static_cast<std::size_t>(number * 0x9E3779B97F4A7C15ULL);
    }
};
using DeviceNodes = std::unordered_map<dev_t, std::string, DeviceNumberHash>;

// State of one get_usb_devices call: the list built so far and the "/dev" nodes by device number,
// read on first need so that "/dev" is walked once per listing whatever the number of interfaces.
struct Listing {
    usb_device *first = nullptr;
    usb_device *last = nullptr;
    std::optional<DeviceNodes> dev_nodes;
};

char *copy_string(std::string_view text) {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

template <typename T>
T **new_slots(int count) {
    return count > 0 ? static_cast<T **>(std::calloc(static_cast<std::size_t>(count), sizeof(T *))) : nullptr;
}

// Number of usable slots of an array announced with count entries.
int slot_count(const void *array, int count) {
    return array != nullptr && count > 0 ? count : 0;
}

// A number read with strtol just after key; 0 when the key is missing.
int number_after(const char *line, const char *key, int base) {
    const char *at = std::strstr(line, key);
    if (at == nullptr) {
        return 0;
    }
    return static_cast<int>(std::strtol(at + std::strlen(key), nullptr, base));
}

// The counts that size a record's arrays (configurations, interfaces, endpoints, ports) are single
// bytes in USB descriptors; a larger value in the text is cut to that, so that a malformed listing
// cannot make the parser allocate gigabytes.
constexpr int kMaxCount = 255;

int count_after(const char *line, const char *key) {
    const int count = number_after(line, key, 10);
    return count > kMaxCount ? kMaxCount : count;
}

// A one-word value after key and any blanks; null when the key is missing or only blanks follow.
char *word_after(const char *line, const char *key) {
    const char *at = std::strstr(line, key);
    if (at == nullptr) {
        return nullptr;
    }
    at += std::strlen(key);
    while (*at == ' ' || *at == '\t') {
        ++at;
    }
    std::size_t length = std::strcspn(at, " \t");
    return length == 0 ? nullptr : copy_string(std::string_view(at, length));
}

// Everything after key; null when the key is missing.
char *rest_after(const char *line, const char *key) {
    const char *at = std::strstr(line, key);
    return at == nullptr ? nullptr : copy_string(at + std::strlen(key));
}

void free_interface(usb_interface *interface) {
    if (interface == nullptr) {
        return;
    }
    std::free(interface->driver);
    std::free(interface->node);
    if (interface->endpoints != nullptr) {
        for (int i = 0; i < interface->endpoint_count; ++i) {
            std::free(interface->endpoints[i]);
        }
    }
    std::free(interface->endpoints);
    std::free(interface);
}

void free_config(usb_config *config) {
    if (config == nullptr) {
        return;
    }
    if (config->interfaces != nullptr) {
        for (int i = 0; i < config->interface_count; ++i) {
            free_interface(config->interfaces[i]);
        }
    }
    std::free(config->interfaces);
    std::free(config);
}

void free_configs(usb_device *device) {
    if (device->configs != nullptr) {
        for (int i = 0; i < device->config_count; ++i) {
            free_config(device->configs[i]);
        }
    }
    std::free(device->configs);
    device->configs = nullptr;
}

void free_device(usb_device *device) {
    std::free(device->version);
    std::free(device->revision);
    std::free(device->manufacturer);
    std::free(device->product);
    std::free(device->serial);
    free_configs(device);
    std::free(device->children);
    std::free(device->bandwidth);
    std::free(device);
}

// The config that I: and E: lines belong to: the last filled slot before the first empty one.
usb_config *current_config(const usb_device *device) {
    usb_config *current = nullptr;
    for (int i = 0; i < slot_count(device->configs, device->config_count) && device->configs[i] != nullptr;
         ++i) {
        current = device->configs[i];
    }
    return current;
}

usb_interface *current_interface(const usb_config *config) {
    usb_interface *current = nullptr;
    for (int i = 0;
         i < slot_count(config->interfaces, config->interface_count) && config->interfaces[i] != nullptr;
         ++i) {
        current = config->interfaces[i];
    }
    return current;
}

template <typename T>
T **first_empty_slot(T **slots, int count) {
    for (int i = 0; i < slot_count(slots, count); ++i) {
        if (slots[i] == nullptr) {
            return &slots[i];
        }
    }
    return nullptr;
}

void AddDevice(Listing &listing, const char *line) {
    auto *device = static_cast<usb_device *>(std::calloc(1, sizeof(usb_device)));
    if (device == nullptr) {
        return;
    }
    device->bus = number_after(line, "Bus=", 10);
    device->level = number_after(line, "Lev=", 10);
    device->port = number_after(line, "Port=", 10);
    device->count = number_after(line, "Cnt=", 10);
    device->number = number_after(line, "Dev#=", 10);
    if (device->number == -1) {
        device->number = 0;
    }
    device->speed = number_after(line, "Spd=", 10);
    device->max_children = count_after(line, "MxCh=");
    device->children = new_slots<usb_device>(device->max_children);

    if (device->level != 0) {
        int parent_number = number_after(line, "Prnt=", 10);
        usb_device *parent = listing.first;
        while (parent != nullptr && (parent->bus != device->bus || parent->number != parent_number)) {
            parent = parent->next;
        }
        if (parent == nullptr) {
            TORVI_LOGE(kTag, "can't find parent(%02x:%02x)!", device->bus, parent_number);
        } else {
            device->parent = parent;
            if (slot_count(parent->children, parent->max_children) == 0) {
                TORVI_LOGE(kTag, "parent(%02x:%02x) has no child!", device->bus, parent_number);
            } else if (usb_device **slot = first_empty_slot(parent->children, parent->max_children)) {
                *slot = device;
            } else {
                TORVI_LOGE(kTag, "parrent(%02x:%02x) has too much child!", device->bus, parent_number);
            }
        }
    }
    if (listing.last == nullptr) {
        listing.first = device;
    } else {
        listing.last->next = device;
    }
    listing.last = device;
}

void AddBandwidth(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    if (device->bandwidth != nullptr) {
        TORVI_LOGE(kTag, "device(%02x:%02x) already had bandwidth!", device->bus, device->number);
        return;
    }
    auto *bandwidth = static_cast<usb_bandwidth *>(std::calloc(1, sizeof(usb_bandwidth)));
    if (bandwidth == nullptr) {
        return;
    }
    bandwidth->allocated = number_after(line, "Alloc=", 10);
    const char *slash = std::strchr(line, '/');
    bandwidth->total = slash == nullptr ? 0 : static_cast<int>(std::strtol(slash + 1, nullptr, 10));
    bandwidth->interrupt_requests = number_after(line, "#Int=", 10);
    bandwidth->isochronous_requests = number_after(line, "#Iso=", 10);
    device->bandwidth = bandwidth;
}

void AddDeviceInformation(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    if (device->version != nullptr) {
        TORVI_LOGE(kTag, "device(%02x:%02x) already had version!", device->bus, device->number);
        return;
    }
    device->version = word_after(line, "Ver=");
    device->class_code = number_after(line, "Cls=", 16);
    device->subclass = number_after(line, "Sub=", 16);
    device->protocol = number_after(line, "Prot=", 16);
    device->max_packet = number_after(line, "MxPS=", 10);
    // A D: line without a version does not lock the record; a later one replaces its configs.
    free_configs(device);
    device->config_count = count_after(line, "#Cfgs=");
    device->configs = new_slots<usb_config>(device->config_count);
}

void AddMoreDeviceInformation(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    if (device->revision != nullptr) {
        TORVI_LOGE(kTag, "device(%02x:%02x) already had bcdDevice!", device->bus, device->number);
        return;
    }
    device->vendor_id = number_after(line, "Vendor=", 16);
    device->product_id = number_after(line, "ProdID=", 16);
    device->revision = word_after(line, "Rev=");
}

void AddDeviceString(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    if (std::strstr(line, "Manufacturer=") != nullptr) {
        if (device->manufacturer != nullptr) {
            TORVI_LOGE(kTag, "device(%02x:%02x) already had manufacturer!", device->bus, device->number);
            return;
        }
        device->manufacturer = rest_after(line, "Manufacturer=");
    } else if (std::strstr(line, "Product=") != nullptr) {
        if (device->product != nullptr) {
            TORVI_LOGE(kTag, "device(%02x:%02x) already had product!", device->bus, device->number);
            return;
        }
        device->product = rest_after(line, "Product=");
    } else if (std::strstr(line, "SerialNumber=") != nullptr) {
        if (device->serial != nullptr) {
            TORVI_LOGE(kTag, "device(%02x:%02x) already had serial number!", device->bus, device->number);
            return;
        }
        device->serial = rest_after(line, "SerialNumber=");
    }
}

void AddConfig(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    if (slot_count(device->configs, device->config_count) == 0) {
        TORVI_LOGE(kTag, "device(%02x:%02x) has no config", device->bus, device->number);
        return;
    }
    usb_config **slot = first_empty_slot(device->configs, device->config_count);
    if (slot == nullptr) {
        TORVI_LOGE(kTag, "device(%02x:%02x) has too many configs!", device->bus, device->number);
        return;
    }
    auto *config = static_cast<usb_config *>(std::calloc(1, sizeof(usb_config)));
    if (config == nullptr) {
        return;
    }
    config->number = number_after(line, "Cfg#=", 10);
    config->interface_count = count_after(line, "#Ifs=");
    config->attributes = number_after(line, "Atr=", 16);
    config->max_power = number_after(line, "MxPwr=", 10);
    config->interfaces = new_slots<usb_interface>(config->interface_count);
    *slot = config;
}

// The config that an I: or E: line belongs to, logging why there is none under the calling handler's
// name (the messages are the same for both).
#define TORVI_CURRENT_CONFIG(device, config)                                                          \
    usb_config *config = nullptr;                                                                     \
    if (slot_count((device)->configs, (device)->config_count) == 0) {                                 \
        TORVI_LOGE(kTag, "device(%02x:%02x) has no config", (device)->bus, (device)->number);         \
        return;                                                                                       \
    }                                                                                                 \
    config = current_config(device);                                                                  \
    if (config == nullptr) {                                                                          \
        TORVI_LOGE(kTag, "none of device(%02x:%02x) configs init!", (device)->bus, (device)->number); \
        return;                                                                                       \
    }                                                                                                 \
    if (slot_count(config->interfaces, config->interface_count) == 0) {                               \
        TORVI_LOGE(kTag, "config(%02x:%02x-%d) has no interface!", (device)->bus, (device)->number,   \
                   config->number);                                                                   \
        return;                                                                                       \
    }

// Reads the first "dev" file below dir that matches the pattern levels (subdirectories only,
// depth-first in directory order); true when its text is "major:minor".
bool find_dev_file(const std::string &dir, const std::vector<const char *> &levels, std::size_t depth,
                   unsigned &major_number, unsigned &minor_number, bool &found_file) {
    if (depth == levels.size()) {
        std::string path = dir + "/dev";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return false;
        }
        found_file = true;
        char text[64] = {};
        ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0) {
            return false;
        }
        int major_value = 0;
        int minor_value = 0;
        if (std::sscanf(text, "%d:%d", &major_value, &minor_value) != 2) {
            return false;
        }
        major_number = static_cast<unsigned>(major_value);
        minor_number = static_cast<unsigned>(minor_value);
        return true;
    }
    DIR *handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return false;
    }
    bool result = false;
    while (const dirent *entry = ::readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            ::fnmatch(levels[depth], entry->d_name, FNM_PERIOD) != 0) {
            continue;
        }
        std::string path = dir + "/" + entry->d_name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        result = find_dev_file(path, levels, depth + 1, major_number, minor_number, found_file);
        if (found_file) {
            break;
        }
    }
    ::closedir(handle);
    return result;
}

// Device numbers of the interface's node, from the "dev" file of its driver's class device. A HID
// interface of a vendor-defined device has a hiddev node ("usbmisc/hiddevN") beside its raw HID
// node, in either directory order; only the raw HID node takes reports, so it is taken first.
std::optional<dev_t> sysfs_device_number(const std::string &interface_dir, bool hid) {
    if (hid) {
        static const std::vector<const char *> raw_hid_levels{"*:*:*.*", "hidraw", "hidraw*"};
        unsigned major_number = 0;
        unsigned minor_number = 0;
        bool found_file = false;
        if (find_dev_file(interface_dir, raw_hid_levels, 0, major_number, minor_number, found_file)) {
            return makedev(major_number, minor_number);
        }
        if (found_file) {
            return std::nullopt;  // the raw HID node's numbers are unreadable: no usable node
        }
    }
    DIR *handle = ::opendir(interface_dir.c_str());
    if (handle == nullptr) {
        return std::nullopt;
    }
    // Every entry of one kind reads the same first file; each kind is looked up at most once.
    std::optional<std::optional<dev_t>> by_usb;
    std::optional<std::optional<dev_t>> by_colon;
    std::optional<dev_t> result;
    while (const dirent *entry = ::readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        bool usb_kind = std::strncmp(entry->d_name, "usb", 3) == 0;
        bool colon_kind = !usb_kind && std::strchr(entry->d_name, ':') != nullptr;
        if (!usb_kind && !colon_kind) {
            continue;
        }
        struct stat info {};
        std::string path = interface_dir + "/" + entry->d_name;
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        auto &cached = usb_kind ? by_usb : by_colon;
        if (!cached) {
            static const std::vector<const char *> usb_levels{"usb*", "*"};
            // A HID interface's hiddev node ("usbmisc/hiddevN") takes no reports. The kernel makes
            // it before the raw HID node, so a lookup in between must find no node rather than it.
            static const std::vector<const char *> hid_usb_levels{"usb*", "[!h]*"};
            static const std::vector<const char *> colon_levels{"*:*:*.*", "*", "*"};
            unsigned major_number = 0;
            unsigned minor_number = 0;
            bool found_file = false;
            const std::vector<const char *> &levels =
                usb_kind ? (hid ? hid_usb_levels : usb_levels) : colon_levels;
            if (find_dev_file(interface_dir, levels, 0, major_number, minor_number, found_file)) {
                cached.emplace(makedev(major_number, minor_number));
            } else {
                cached.emplace(std::nullopt);
            }
        }
        if (*cached) {
            result = *cached;
            break;
        }
    }
    ::closedir(handle);
    return result;
}

// Collects the first path of every character or block device number under dir, in directory
// order, skipping directories whose names begin with ".".
void walk_dev(const std::string &dir, DeviceNodes &nodes) {
    DIR *handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return;
    }
    while (const dirent *entry = ::readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::string path = dir + "/" + entry->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (entry->d_name[0] != '.') {
                walk_dev(path, nodes);
            }
        } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
            nodes.try_emplace(info.st_rdev, std::move(path));
        }
    }
    ::closedir(handle);
}

// Port path of a device: "0" for a root hub, else the ports counted from 1 of the device and its
// ancestors below the root hub, from the root side outwards ("1.2"). Null when the chain breaks.
std::optional<std::string> port_path(const usb_device *device) {
    if (device->level == 0) {
        return "0";
    }
    if (device->level < 0) {
        return std::nullopt;
    }
    // The device and its level - 1 ancestors below the root hub give one port each; the root hub
    // itself must be linked too.
    std::vector<int> ports;
    const usb_device *at = device;
    for (int i = 0; i < device->level; ++i) {
        if (at == nullptr) {
            return std::nullopt;
        }
        ports.push_back(at->port + 1);
        at = at->parent;
    }
    if (at == nullptr) {
        return std::nullopt;
    }
    std::string path;
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        if (!path.empty()) {
            path += '.';
        }
        char number[16];
        (void)std::snprintf(number, sizeof number, "%d", *it);
        path += number;
    }
    return path;
}

// Finds the sysfs device number of a bound interface and then its node in "/dev".
void usb_get_device_number(Listing &listing, const usb_device *device, const usb_config *config,
                           usb_interface *interface) {
    std::optional<std::string> path = port_path(device);
    if (!path) {
        TORVI_LOGE(kTag, "[%d:%d-%d.%d] break off when finding parent!", device->bus, device->number,
                   config->number, interface->number);
        return;
    }
    char bus[16];
    char suffix[32];
    (void)std::snprintf(bus, sizeof bus, "/%d-", device->bus);
    (void)std::snprintf(suffix, sizeof suffix, ":%d.%d", config->number, interface->number);
    std::string interface_dir = std::string(kSysfsDevices) + bus + *path + suffix;
    std::optional<dev_t> number = sysfs_device_number(interface_dir, interface->class_code == kHidClass);
    if (!number) {
        return;
    }
    if (!listing.dev_nodes) {
        listing.dev_nodes.emplace();
        walk_dev(kDevDir, *listing.dev_nodes);
    }
    auto found = listing.dev_nodes->find(*number);
    if (found != listing.dev_nodes->end()) {
        interface->node = copy_string(found->second);
    }
}

void AddInterface(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    TORVI_CURRENT_CONFIG(device, config)
    usb_interface **slot = first_empty_slot(config->interfaces, config->interface_count);
    if (slot == nullptr) {
        return;
    }
    auto *interface = static_cast<usb_interface *>(std::calloc(1, sizeof(usb_interface)));
    if (interface == nullptr) {
        return;
    }
    interface->number = number_after(line, "If#=", 10);
    interface->alternate = number_after(line, "Alt=", 10);
    interface->endpoint_count = count_after(line, "#EPs=");
    interface->class_code = number_after(line, "Cls=", 16);
    interface->subclass = number_after(line, "Sub=", 16);
    interface->protocol = number_after(line, "Prot=", 16);
    interface->driver = word_after(line, "Driver=");
    interface->bound = interface->driver != nullptr && std::strcmp(interface->driver, "(none)") != 0 ? 1 : 0;
    interface->endpoints = new_slots<usb_endpoint>(interface->endpoint_count);
    if (interface->bound != 0) {
        usb_get_device_number(listing, device, config, interface);
    }
    *slot = interface;
}

void AddEndpoint(Listing &listing, const char *line) {
    usb_device *device = listing.last;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "device null!");
        return;
    }
    TORVI_CURRENT_CONFIG(device, config)
    usb_interface *interface = current_interface(config);
    if (interface == nullptr) {
        TORVI_LOGE(kTag, "none of config(%02x:%02x-%d) interfaces init!", device->bus, device->number,
                   config->number);
        return;
    }
    if (slot_count(interface->endpoints, interface->endpoint_count) == 0) {
        TORVI_LOGE(kTag, "interface(%02x:%02x-%d.%d) has no endpoint!", device->bus, device->number,
                   config->number, interface->number);
        return;
    }
    usb_endpoint **slot = first_empty_slot(interface->endpoints, interface->endpoint_count);
    if (slot == nullptr) {
        return;
    }
    auto *endpoint = static_cast<usb_endpoint *>(std::calloc(1, sizeof(usb_endpoint)));
    if (endpoint == nullptr) {
        return;
    }
    if (std::strstr(line, "(I)") != nullptr) {
        endpoint->direction = 0x80;
    } else if (std::strstr(line, "(O)") == nullptr) {
        TORVI_LOGE(kTag, "we don't know which type of endpoint it is![%s]", line);
    }
    endpoint->address = number_after(line, "Ad=", 16);
    endpoint->attributes = number_after(line, "Atr=", 16);
    endpoint->max_packet = number_after(line, "MxPS=", 10);
    endpoint->interval = number_after(line, "Ivl=", 10);
    *slot = endpoint;
}

#undef TORVI_CURRENT_CONFIG

// The listing file, chosen once for the life of the process; null when neither exists.
const char *listing_path() {
    static const char *const chosen = []() -> const char * {
        for (const char *candidate : {"/proc/bus/usb/devices", "/sys/kernel/debug/usb/devices"}) {
            struct stat info {};
            if (::stat(candidate, &info) == 0 && S_ISREG(info.st_mode)) {
                return candidate;
            }
        }
        return nullptr;
    }();
    return chosen;
}

usb_device *sysfs_read_usb_devices(const char *path) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        char reason[128];
        const char *text = ::strerror_r(errno, reason, sizeof reason);
        TORVI_LOGE(kTag, "open %s failed!%s", path, text);
        return nullptr;
    }
    usb_device *list = torvi::read_usb_listing(file);
    (void)std::fclose(file);
    return list;
}

}  // namespace

namespace torvi {

usb_device *read_usb_listing(std::FILE *file) {
    MallocPtr<char> line(static_cast<char *>(std::malloc(kLineSize)));
    if (!line) {
        return nullptr;
    }
    Listing listing;
    try {
        while (std::fgets(line.get(), static_cast<int>(kLineSize), file) != nullptr) {
            char *text = line.get();
            std::size_t length = std::strlen(text);
            if (length > 0 && text[length - 1] == '\n') {
                text[length - 1] = '\0';
            }
            switch (text[0]) {
                case 'T':
                    AddDevice(listing, text);
                    break;
                case 'B':
                    AddBandwidth(listing, text);
                    break;
                case 'D':
                    AddDeviceInformation(listing, text);
                    break;
                case 'P':
                    AddMoreDeviceInformation(listing, text);
                    break;
                case 'S':
                    AddDeviceString(listing, text);
                    break;
                case 'C':
                    AddConfig(listing, text);
                    break;
                case 'I':
                    AddInterface(listing, text);
                    break;
                case 'E':
                    AddEndpoint(listing, text);
                    break;
                default:
                    break;
            }
        }
    } catch (...) {
        free_usb_devices(listing.first);
        return nullptr;
    }
    return listing.first;
}

}  // namespace torvi

extern "C" {

TORVI_API usb_device *get_usb_devices(void) {
    const char *path = listing_path();
    return path == nullptr ? nullptr : sysfs_read_usb_devices(path);
}

TORVI_API void free_usb_devices(usb_device *list) {
    while (list != nullptr) {
        usb_device *next = list->next;
        free_device(list);
        list = next;
    }
}

TORVI_API const char *parse_usb_class_code(int code) {
    switch (code) {
        case 0:
            return ">ifc";
        case 1:
            return "audio";
        case 2:
            return "vcom";
        case 3:
            return "HID";
        case 5:
            return "physical";
        case 6:
            return "image";
        case 7:
            return "print";
        case 8:
            return "store";
        case 9:
            return "hub";
        case 10:
            return "data";
        case 11:
            return "smart card";
        case 13:
            return "security";
        case 14:
            return "video";
        case 15:
            return "per.health";
        case 0xDC:
            return "diagnostic";
        case 0xE0:
            return "wlen";
        case 0xFE:
            return "app.";
        case 0xFF:
            return "vendor";
        default:
            return "unkown";
    }
}

TORVI_API const char *parse_usb_transfer_type(unsigned int type) {
    switch (type) {
        case 0:
            return "Cont.";
        case 1:
            return "ISO.";
        case 2:
            return "Bulk";
        case 3:
            return "Int.";
        case 4:
            return "Stream";
        default:
            return "unkown";
    }
}

}  // extern "C"
