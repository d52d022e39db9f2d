// The kernel's USB device listing text ("devices" file of usbfs/debugfs), one device record at a
// time, with the kernel's field widths.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <set>

namespace sim {
namespace {

void Append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string &out, const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

const char *TransferName(uint8_t attributes) {
    switch (attributes & 3) {
        case 0:
            return "Ctrl";
        case 1:
            return "Isoc";
        case 2:
            return "Bulk";
        default:
            return "Int.";
    }
}

}  // namespace

const char *SpeedText(Speed speed) {
    switch (speed) {
        case Speed::Low:
            return "1.5";
        case Speed::Full:
            return "12";
        case Speed::High:
            return "480";
        case Speed::Super:
            return "5000";
        case Speed::SuperPlus:
            return "10000";
    }
    return "12";
}

const char *ListingClassName(int cls) {
    switch (cls) {
        case 0x00:
            return ">ifc";
        case 0x01:
            return "audio";
        case 0x02:
            return "comm.";
        case 0x03:
            return "HID";
        case 0x05:
            return "PID";
        case 0x06:
            return "still";
        case 0x07:
            return "print";
        case 0x08:
            return "stor.";
        case 0x09:
            return "hub";
        case 0x0a:
            return "data";
        case 0x0b:
            return "scard";
        case 0x0d:
            return "c-sec";
        case 0x0e:
            return "video";
        case 0x0f:
            return "perhc";
        case 0x10:
            return "av";
        case 0x11:
            return "blbrd";
        case 0x12:
            return "bridg";
        case 0xe0:
            return "wlcon";
        case 0xef:
            return "misc";
        case 0xfe:
            return "app.";
        case 0xff:
            return "vend.";
        default:
            return "unk.";
    }
}

std::string DefaultDriver(const InterfaceSpec &intf) {
    if (!intf.driver.empty()) return intf.driver;
    switch (intf.cls) {
        case 3:
            return "usbhid";
        case 7:
            return "usblp";
        case 9:
            return "hub";
        default:
            return "(none)";
    }
}

int InterfaceCount(const ConfigSpec &config) {
    if (config.interface_count >= 0) return config.interface_count;
    std::set<int> numbers;
    for (const auto &intf : config.interfaces) numbers.insert(intf.number);
    return static_cast<int>(numbers.size());
}

std::string FormatListingRecord(const UsbDeviceSpec &desc, int level, int parent_number, int count,
                                bool root_hub) {
    std::string out;
    Append(out, "\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n",
           desc.bus, level, parent_number, root_hub ? 0 : desc.port, count, desc.number,
           SpeedText(desc.speed), desc.max_children);
    if (root_hub) {
        int total = desc.speed == Speed::Full || desc.speed == Speed::Low ? 900 : 800;
        Append(out, "B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", 0, total, 0, 0, 0);
    }
    int config_count = desc.config_count >= 0 ? desc.config_count : static_cast<int>(desc.configs.size());
    Append(out, "D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n",
           desc.usb_version >> 8, desc.usb_version & 0xff, desc.cls, ListingClassName(desc.cls),
           desc.subclass, desc.protocol, desc.max_packet0, config_count);
    Append(out, "P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", desc.vendor_id, desc.product_id,
           desc.revision >> 8, desc.revision & 0xff);
    if (desc.manufacturer) Append(out, "S:  Manufacturer=%.100s\n", desc.manufacturer->c_str());
    if (desc.product) Append(out, "S:  Product=%.100s\n", desc.product->c_str());
    if (desc.serial) Append(out, "S:  SerialNumber=%.100s\n", desc.serial->c_str());
    for (const auto &config : desc.configs) {
        Append(out, "C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", config.active ? '*' : ' ',
               InterfaceCount(config), config.number, config.attributes, config.max_power_ma);
        for (const auto &intf : config.interfaces) {
            std::string driver = config.active ? DefaultDriver(intf) : std::string("(none)");
            Append(out, "I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n",
                   config.active && intf.active ? '*' : ' ', intf.number, intf.alternate,
                   static_cast<int>(intf.endpoints.size()), intf.cls, ListingClassName(intf.cls),
                   intf.subclass, intf.protocol, driver.c_str());
            for (const auto &ep : intf.endpoints) {
                char dir = (ep.attributes & 3) == 0 ? 'B' : (ep.address & 0x80) ? 'I' : 'O';
                Append(out, "E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n", ep.address, dir,
                       ep.attributes, TransferName(ep.attributes), ep.max_packet, ep.interval,
                       ep.interval_unit);
            }
        }
    }
    return out;
}

}  // namespace sim
