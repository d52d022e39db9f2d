#include "devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>

#include "results.h"

namespace torvi_cli {

namespace {

std::string lower(const char *text) {
    std::string s = text != nullptr ? text : "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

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

void copy_string(char (&to)[256], const char *from) {
    if (from != nullptr) {
        (void)std::snprintf(to, sizeof to, "%s", from);
    }
}

void fill_descriptor(const usb_device *d, AL_Device &out) {
    std::memset(&out, 0, sizeof out);
    out.kind = AL_DEVICE_USB;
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
    static const std::regex kPath("[0-9]+-[0-9]+(\\.[0-9]+)*");
    static const std::regex kIds("([0-9a-fA-F]{4}):([0-9a-fA-F]{4})");
    std::smatch m;
    if (std::regex_match(selector, kPath)) {
        return port_path(d) == selector;
    }
    if (std::regex_match(selector, m, kIds)) {
        return d->vendor_id == std::stoi(m[1].str(), nullptr, 16) &&
               d->product_id == std::stoi(m[2].str(), nullptr, 16);
    }
    return d->serial != nullptr && selector == d->serial;
}

std::string places(const std::vector<const usb_device *> &devices) {
    std::string s;
    for (const usb_device *d : devices) {
        s += (s.empty() ? "" : ", ") + port_path(d);
    }
    return s;
}

}  // namespace

UsbTree read_tree() {
    return UsbTree(get_usb_devices());
}

std::string port_path(const usb_device *device) {
    if (device == nullptr) {
        return "";
    }
    std::vector<int> ports;
    const usb_device *d = device;
    for (; d != nullptr && d->level > 0; d = d->parent) {
        ports.push_back(d->port + 1);
    }
    if (ports.empty()) {
        return "usb" + std::to_string(device->bus);
    }
    std::string path = std::to_string(device->bus) + "-";
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        path += std::to_string(*it) + (it + 1 != ports.rend() ? "." : "");
    }
    return path;
}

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
    return lower(device->manufacturer).rfind("torvi", 0) == 0 || lower(device->product) == "torvi boot  hid";
}

bool find_default_device(const DeviceNeeds &needs, AL_Device &out) {
    Context quiet;
    quiet.json = true;  // failures go into the unused document, not to standard error
    return select_device(quiet, needs, out);
}

bool select_device(Context &ctx, const DeviceNeeds &needs, AL_Device &out) {
    UsbTree tree = read_tree();
    std::vector<const usb_device *> found;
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
    for (const usb_device *d = tree.get(); d != nullptr; d = d->next) {
        if (!is_own_make(d) || find_interface(d, needs.interface_class) == nullptr ||
            (needs.hid_only && !all_interfaces_hid(d))) {
            continue;
        }
        const std::string product = lower(d->product);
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
    if (!named.empty()) {
        fill_descriptor(named.front(), out);
        return true;
    }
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
