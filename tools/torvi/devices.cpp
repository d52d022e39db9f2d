/*
 * Turns the attached USB devices into the one descriptor a verb opens, and explains failures to
 * find or open it. select_device reads the listing into a tree, filters it by the --device
 * selector or by a family's needs, and copies the chosen entry into an AL_Device. Entries are
 * borrowed pointers that live only as long as the UsbTree they came from, so results leave these
 * functions as copies. After an open attempt, check_open takes the library's result and, if no
 * device could be opened, looks the device up again by bus and number and tries its nodes to name
 * the cause.
 */
#include "devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "results.h"

namespace torvi_cli {

namespace {

// A null text gives an empty string, so callers can pass descriptor strings the device does not
// have.
std::string lower(const char *text) {
    std::string s = text != nullptr ? text : "";
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// True only when at least one interface was seen and each one is class 3 (HID); a device without
// interfaces gives false.
bool all_interfaces_hid(const usb_device *d) {
    bool any = false;
    for (int c = 0; c < d->config_count && d->configs != nullptr && d->configs[c] != nullptr; ++c) {
        const usb_config *cfg = d->configs[c];
        for (int i = 0; i < cfg->interface_count && cfg->interfaces[i] != nullptr; ++i) {
            if (cfg->interfaces[i]->class_code != 3) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

// Taking the array by reference keeps its size, so sizeof is 256 and a longer string is cut to 255
// characters and a terminator. A null source leaves the target as it was.
void copy_string(char (&to)[256], const char *from) {
    if (from != nullptr) {
        (void)std::snprintf(to, sizeof to, "%s", from);
    }
}

void fill_descriptor(const usb_device *d, AL_Device &out) {
    // Zeroing first makes each string the device lacks an empty one, since copy_string skips
    // nulls.
    std::memset(&out, 0, sizeof out);
    out.kind = AL_DEVICE_USB;
    // Bus and device number are the key by which place_of and device_nodes find this device again
    // in a later listing.
    out.info.usb.bus = static_cast<uint8_t>(d->bus);
    out.info.usb.device = static_cast<uint8_t>(d->number);
    out.info.usb.vendor_id = static_cast<uint16_t>(d->vendor_id);
    out.info.usb.product_id = static_cast<uint16_t>(d->product_id);
    copy_string(out.info.usb.product, d->product);
    copy_string(out.info.usb.manufacturer, d->manufacturer);
    copy_string(out.info.usb.serial, d->serial);
}

// --device: "1-2.3" (bus and ports), "1234:00e0" (vendor:product) or a serial number.
bool matches(const usb_device *d, const std::string &selector) {
    // The patterns must match the whole selector and are tried in this order, so a serial number
    // that looks like "1-2" is taken as a place. "1-2" does not select a device at "1-2.3".
    static const std::regex kPath("[0-9]+-[0-9]+(\\.[0-9]+)*");
    static const std::regex kIds("([0-9a-fA-F]{4}):([0-9a-fA-F]{4})");
    std::smatch m;
    if (std::regex_match(selector, kPath)) {
        return port_path(d) == selector;
    }
    if (std::regex_match(selector, m, kIds)) {
        // Both halves are read as hexadecimal, so case does not matter: "00e0" and "00E0" both
        // give 224.
        return d->vendor_id == std::stoi(m[1].str(), nullptr, 16) &&
               d->product_id == std::stoi(m[2].str(), nullptr, 16);
    }
    // Anything else is compared as a serial number, exactly and with case.
    return d->serial != nullptr && selector == d->serial;
}

std::string places(const std::vector<const usb_device *> &devices) {
    std::string s;
    for (const usb_device *d : devices) {
        s += (s.empty() ? "" : ", ") + port_path(d);
    }
    return s;
}

// The system's own devices that can be the family's (`found`), and among them those whose product
// names it (`named`).
void family_candidates(const usb_device *list, const DeviceNeeds &needs,
                       std::vector<const usb_device *> &found, std::vector<const usb_device *> &named) {
    for (const usb_device *d = list; d != nullptr; d = d->next) {
        // A candidate must pass all the tests: own make, an interface of the wanted class and, if
        // asked for, nothing but HID interfaces.
        if (!is_own_make(d) || find_interface(d, needs.interface_class) == nullptr ||
            (needs.hid_only && !all_interfaces_hid(d))) {
            continue;
        }
        // The product is lowered but the words are not, so an upper-case letter in words or
        // not_words would never match.
        const std::string product = lower(d->product);
        // An excluding word wins over a family word: the device enters neither list.
        if (std::any_of(needs.not_words.begin(), needs.not_words.end(),
                        [&](const std::string &w) { return product.find(w) != std::string::npos; })) {
            continue;
        }
        found.push_back(d);
        if (std::any_of(needs.words.begin(), needs.words.end(),
                        [&](const std::string &w) { return product.find(w) != std::string::npos; })) {
            named.push_back(d);
        }
    }
}

}  // namespace

std::vector<FamilyDevice> family_devices(const DeviceNeeds &needs) {
    UsbTree tree = read_tree();
    std::vector<const usb_device *> found;
    std::vector<const usb_device *> named;
    family_candidates(tree.get(), needs, found, named);
    // Appends the candidates not named by their product, keeping listing order. With found A, B, C
    // and named B, the result is B, A, C.
    for (const usb_device *d : found) {
        if (std::find(named.begin(), named.end(), d) == named.end()) {
            named.push_back(d);
        }
    }
    std::vector<FamilyDevice> out;
    for (const usb_device *d : named) {
        FamilyDevice f;
        fill_descriptor(d, f.descriptor);
        f.path = port_path(d);
        out.push_back(f);
    }
    return out;
}

// The returned pointer owns the whole list and frees it when it goes out of scope; usb_device
// pointers taken from it must not be used after that.
UsbTree read_tree() {
    return UsbTree(get_usb_devices());
}

std::string listing_problem() {
    static const char *const kPaths[] = {"/proc/bus/usb/devices", "/sys/kernel/debug/usb/devices"};
    std::string reasons;
    // One readable file is enough, so the reasons gathered for an earlier path are dropped as soon
    // as a later one opens.
    for (const char *path : kPaths) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            (void)::close(fd);
            return "";
        }
        reasons += std::string(reasons.empty() ? "" : ", ") + path + ": " + std::strerror(errno);
    }
    return "the kernel's USB listing cannot be read (" + reasons +
           "); mount debugfs (\"mount -t debugfs none /sys/kernel/debug\") or run as root";
}

bool check_listing(Context &ctx) {
    const std::string problem = listing_problem();
    if (problem.empty()) {
        return true;
    }
    ctx.fail(kExitNoListing, problem);
    return false;
}

std::string place_of(const AL_Device &usb) {
    UsbTree tree = read_tree();
    for (const usb_device *d = tree.get(); d != nullptr; d = d->next) {
        if (d->bus == usb.info.usb.bus && d->number == usb.info.usb.device) {
            return port_path(d);
        }
    }
    // The device may have left since it was described; its numbers then stand in for the place.
    return "bus " + std::to_string(usb.info.usb.bus) + " device " + std::to_string(usb.info.usb.device);
}

// Gives the nodes of all interfaces that have one. The result is empty for a device that is not
// USB, is no longer listed or has no nodes, and check_open then falls back to the plain library
// message.
std::vector<std::string> device_nodes(const AL_Device &usb) {
    std::vector<std::string> nodes;
    if (usb.kind != AL_DEVICE_USB) {
        return nodes;
    }
    UsbTree tree = read_tree();
    for (const usb_device *d = tree.get(); d != nullptr; d = d->next) {
        if (d->bus != usb.info.usb.bus || d->number != usb.info.usb.device) {
            continue;
        }
        for (int c = 0; c < d->config_count && d->configs != nullptr && d->configs[c] != nullptr; ++c) {
            const usb_config *cfg = d->configs[c];
            for (int i = 0; i < cfg->interface_count && cfg->interfaces[i] != nullptr; ++i) {
                if (cfg->interfaces[i]->node != nullptr) {
                    nodes.emplace_back(cfg->interfaces[i]->node);
                }
            }
        }
    }
    return nodes;
}

bool check_open(Context &ctx, int code, const std::vector<std::string> &nodes) {
    // Only this result is worth probing; success and other errors go straight to the context.
    if (code != AL_ERR_NO_DEVICE) {
        return ctx.check(code);
    }
    for (const std::string &node : nodes) {
        // O_NONBLOCK keeps the open from waiting on a serial line's carrier, and O_NOCTTY keeps a
        // terminal device from becoming the controlling terminal.
        const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)::close(fd);
            // This node is not the cause, so the next one is tried; the first that fails to open
            // decides the message.
            continue;
        }
        // Saved at once, because the string work below may change errno.
        const int error = errno;
        std::string reason;
        std::string message = "cannot open " + node + ": ";
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            reason = "missing";
            message += "no such device node; check the name and that the device is plugged in";
        } else if (error == EACCES || error == EPERM) {
            reason = "permission denied";
            message +=
                "permission denied; the udev rules give the terminal's device nodes to the group "
                "\"torvi\": join it with \"sudo usermod -aG torvi $USER\" and log in again";
        } else if (error == EBUSY) {
            reason = "busy";
            message += "the device is busy (another program holds it open); close that program (\"fuser " +
                       node + "\" names it) and try again";
        } else {
            reason = std::strerror(error);
            message += reason;
        }
        // These keys stand beside the error object in the JSON document, so a script can tell the
        // causes apart without parsing the message.
        ctx.out["path"] = node;
        ctx.out["reason"] = reason;
        ctx.fail(kExitNoDevice, message, code);
        return false;
    }
    // Each node opened here although the library found no device it could use, which points to the
    // wrong kind of device rather than to access.
    if (!nodes.empty()) {
        std::string list;
        for (const std::string &node : nodes) {
            list += (list.empty() ? "" : ", ") + node;
        }
        ctx.fail(kExitNoDevice,
                 describe(code) + ": the device's nodes (" + list +
                     ") open, so it is not the kind of device \"torvi " + ctx.verb + "\" drives",
                 code);
        return false;
    }
    return ctx.check(code);
}

bool check_open(Context &ctx, int code, const AL_Device &device) {
    if (device.kind == AL_DEVICE_SERIAL) {
        return check_open(ctx, code, std::vector<std::string>{device.info.serial.path});
    }
    // The nodes are looked up only for the one result that uses them, which spares a successful
    // open another read of the listing.
    return check_open(ctx, code,
                      code == AL_ERR_NO_DEVICE ? device_nodes(device) : std::vector<std::string>{});
}

std::string port_path(const usb_device *device) {
    if (device == nullptr) {
        return "";
    }
    std::vector<int> ports;
    const usb_device *d = device;
    // Climbs towards the root hub, which has level 0 and adds no port. Ports are listed from 0 but
    // named from 1.
    for (; d != nullptr && d->level > 0; d = d->parent) {
        ports.push_back(d->port + 1);
    }
    if (ports.empty()) {
        return "usb" + std::to_string(device->bus);
    }
    std::string path = std::to_string(device->bus) + "-";
    // The ports were collected from the device upwards, so they are written in reverse. On bus 1,
    // port 2 below a hub on port 1 gives the list 3, 2 and the path "1-2.3".
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        path += std::to_string(*it) + (it + 1 != ports.rend() ? "." : "");
    }
    return path;
}

// Configurations are searched in listing order, so a match in a later one counts when the earlier
// ones have none. The device must not be null, and the result belongs to its tree.
const usb_interface *find_interface(const usb_device *device, int interface_class) {
    for (int c = 0; c < device->config_count && device->configs != nullptr && device->configs[c] != nullptr;
         ++c) {
        const usb_config *cfg = device->configs[c];
        for (int i = 0; i < cfg->interface_count && cfg->interfaces[i] != nullptr; ++i) {
            if (cfg->interfaces[i]->class_code == interface_class) {
                return cfg->interfaces[i];
            }
        }
    }
    return nullptr;
}

bool is_own_make(const usb_device *device) {
    // rfind with position 0 is a prefix test on the manufacturer. The product must match in full,
    // both blanks before "hid" included.
    return lower(device->manufacturer).rfind("torvi", 0) == 0 || lower(device->product) == "torvi boot  hid";
}

bool find_default_device(const DeviceNeeds &needs, AL_Device &out) {
    // A fresh context has no --device selector, so the choice below always takes the family's
    // default path.
    Context quiet;
    quiet.json = true;  // failures go into the unused document, not to standard error
    return select_device(quiet, needs, out);
}

bool select_device(Context &ctx, const DeviceNeeds &needs, AL_Device &out) {
    UsbTree tree = read_tree();
    // An empty tree with a readable listing means nothing is attached; it goes on to the ordinary
    // "no match" or "not attached" message.
    if (!tree && !check_listing(ctx)) {
        return false;
    }
    std::vector<const usb_device *> found;
    // An explicit selector is checked against all listed devices, and the family's needs are not
    // applied to it.
    if (!ctx.device.empty()) {
        for (const usb_device *d = tree.get(); d != nullptr; d = d->next) {
            if (matches(d, ctx.device)) {
                found.push_back(d);
            }
        }
        if (found.empty()) {
            ctx.fail(kExitNoDevice, "no attached device matches --device " + ctx.device);
            return false;
        }
        if (found.size() > 1) {
            ctx.fail(kExitUsage, "several devices match --device " + ctx.device + " (" + places(found) +
                                     "); name one by its bus and ports");
            return false;
        }
        fill_descriptor(found.front(), out);
        return true;
    }
    std::vector<const usb_device *> named;
    family_candidates(tree.get(), needs, found, named);
    // A product naming the family settles the choice, even among several such devices: the first
    // listed wins.
    if (!named.empty()) {
        fill_descriptor(named.front(), out);
        return true;
    }
    // Without a named product, a lone candidate is taken. Two or more are refused unless the
    // family sets first_will_do.
    if (found.size() == 1 || (!found.empty() && needs.first_will_do)) {
        fill_descriptor(found.front(), out);
        return true;
    }
    if (found.empty()) {
        ctx.fail(kExitNoDevice, std::string("no ") + needs.family + " is attached");
    } else {
        ctx.fail(kExitUsage, std::string("several devices could be the ") + needs.family + " (" +
                                 places(found) + "); choose one with --device");
    }
    return false;
}

}  // namespace torvi_cli
