// USB devices of the simulated terminal: what a test describes (the device descriptions) and what a plugged
// device looks like at run time (UsbDevice, UsbInterface).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class DeviceModel;

// Bus speed as the listing prints it after "Spd=".
enum class Speed { Low, Full, High, Super, SuperPlus };
const char *SpeedText(Speed speed);  // "1.5", "12", "480", "5000", "10000"

// Which character device node the kernel driver of an interface offers.
enum class NodeKind {
    Auto,     // a HID interface gets a raw HID node, a printer interface a printer node, others none
    None,     // no node (the sysfs interface directory still exists)
    Hidraw,   // <ifdir>/0003:VVVV:PPPP.NNNN/hidraw/hidrawN/dev
    Usbmisc,  // <ifdir>/usbmisc/lpN/dev
};

// The hiddev node the kernel gives a HID interface beside its raw HID node when the device has an
// application collection that is not an input one (vendor-defined devices, such as the terminal's
// peripherals): <ifdir>/usbmisc/hiddevN/dev. Its place in the interface directory varies.
enum class Hiddev {
    Auto,           // on raw HID nodes of interfaces that are no boot keyboard or mouse (protocol 0),
                    // before and after the raw HID node by turns from one plug to the next
    None,           // no hiddev node
    BeforeRawNode,  // first in the interface directory's order
    AfterRawNode,   // after the raw HID node's directory
};

struct EndpointSpec {
    uint8_t address = 0x81;  // direction bit included: 0x81 in, 0x02 out
    uint8_t attributes = 3;  // low two bits: transfer type (0 control, 1 iso, 2 bulk, 3 interrupt)
    int max_packet = 64;
    int interval = 10;  // printed as "Ivl=<interval><unit>s"
    char interval_unit = 'm';
};

struct InterfaceSpec {
    int number = 0;
    int alternate = 0;
    uint8_t cls = 3;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::string driver;  // empty: "usbhid" for HID, "usblp" for printer, "(none)" for others
    std::vector<EndpointSpec> endpoints;
    NodeKind node = NodeKind::Auto;
    Hiddev hiddev = Hiddev::Auto;
    bool active = true;  // '*' on the I: line: the alternate setting in use
    // Text of the node's sysfs "dev" file instead of the pseudo-terminal's "major:minor\n".
    std::optional<std::string> dev_text;
};

struct ConfigSpec {
    int number = 1;
    uint8_t attributes = 0xa0;
    int max_power_ma = 100;
    bool active = true;        // '*' on the C: line; only the active configuration has sysfs interfaces
    int interface_count = -1;  // "#Ifs="; -1: the number of distinct interface numbers
    std::vector<InterfaceSpec> interfaces;
};

constexpr int kAnyPort = -1;

struct UsbDeviceSpec {
    int bus = 1;
    int parent = 0;  // device number of the parent hub on the same bus; 0: the bus's root hub
    int port = 0;    // port on the parent counted from 0, as "Port=" prints it; kAnyPort: the first free one
    int number = 0;  // "Dev#="; 0: the next number in the bus's round, as the kernel hands them out
    Speed speed = Speed::Full;
    int max_children = 0;           // "MxCh=": ports of a hub
    uint16_t usb_version = 0x0200;  // bcd, printed as "Ver= 2.00"
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    int max_packet0 = 64;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t revision = 0x0100;  // bcd, printed as "Rev= 1.00"
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    int config_count = -1;  // "#Cfgs="; -1: configs.size()
    std::vector<ConfigSpec> configs;
};

// Ready-made devices: one HID interface with an interrupt IN 0x81 and OUT 0x02 endpoint; a printer
// interface with bulk IN 0x81 and OUT 0x02; a hub with the given number of ports.
UsbDeviceSpec HidDeviceSpec(uint16_t vendor_id, uint16_t product_id, std::optional<std::string> product = {},
                            std::optional<std::string> manufacturer = {},
                            std::optional<std::string> serial = {});
UsbDeviceSpec PrinterDeviceSpec(uint16_t vendor_id, uint16_t product_id,
                                std::optional<std::string> product = {},
                                std::optional<std::string> manufacturer = {},
                                std::optional<std::string> serial = {});
UsbDeviceSpec HubDeviceSpec(int ports, Speed speed = Speed::High);

// One interface of a plugged device (per configuration and interface number; alternate settings
// share it, as they share the sysfs directory).
class UsbInterface {
  public:
    int config = 0;
    int number = 0;
    uint8_t cls = 0;
    std::string sysfs_dir;   // "/sys/devices/.../1-1:1.0" ("/sys/bus/usb/devices/1-1:1.0" links to it)
    std::string node_path;   // "/dev/hidrawN" or "/dev/usb/lpN", empty without a node
    std::string node_sysfs;  // directory holding the node's "dev" file, empty without a node
    dev_t rdev = 0;
    bool hid = false;
    // The interface's hiddev node "/dev/usb/hiddevN" (a pseudo-terminal nobody answers on), empty
    // without one.
    std::string hiddev_path;
    std::string hiddev_sysfs;
    dev_t hiddev_rdev = 0;

    // The master side of the node's pseudo-terminal: -1 without a node and after the unplug.
    int master_fd() const { return master_.load(); }
    // Sends one report as a raw HID node delivers it, one report per read: it goes out once the
    // node's opener has read the previous one (see sim::WriteReport). Plain bytes on other nodes.
    bool WriteReport(const std::vector<uint8_t> &report) const;
    // Whether the node's opener has read everything sent so far.
    bool InputDrained() const;

  private:
    friend class Terminal;
    std::atomic<int> master_{-1};
    int slave_ = -1;  // held open by the terminal so the line keeps its settings between openers
    std::unique_ptr<DeviceModel> model_;
    std::atomic<int> hiddev_master_{-1};
    int hiddev_slave_ = -1;
};

class UsbDevice {
  public:
    const UsbDeviceSpec &desc() const { return desc_; }
    int bus() const { return desc_.bus; }
    int number() const { return desc_.number; }
    int level() const { return level_; }
    const std::string &port_path() const { return port_path_; }  // "1.2"; "0" for a root hub
    const std::string &name() const { return name_; }            // "1-1.2", "usb1" for a root hub
    const std::string &devpath() const { return devpath_; }      // "/devices/.../usb1/1-1/1-1.2"
    bool plugged() const { return state_.load() == State::Plugged; }
    // When the device's own "remove" message was sent (for latency measurements); epoch before.
    std::chrono::steady_clock::time_point remove_sent_at() const { return remove_sent_at_.load(); }

    // The interface with that number in the active configuration, or null.
    UsbInterface *Interface(int number = 0);
    const std::vector<std::unique_ptr<UsbInterface>> &interfaces() const { return interfaces_; }

  private:
    friend class Terminal;
    enum class State { Plugged, Removing, Unplugged };
    UsbDeviceSpec desc_;
    int level_ = 0;
    std::string port_path_;
    std::string name_;
    std::string devpath_;
    std::atomic<State> state_{State::Plugged};
    std::atomic<std::chrono::steady_clock::time_point> remove_sent_at_{};
    std::weak_ptr<UsbDevice> parent_;
    std::vector<std::weak_ptr<UsbDevice>> children_;  // by port
    std::vector<std::unique_ptr<UsbInterface>> interfaces_;
};

}  // namespace sim
