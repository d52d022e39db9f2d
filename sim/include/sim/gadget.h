// The simulated terminal's second backend: real USB devices on the emulated board. A device
// description becomes a configfs gadget (HID interfaces as HID functions with the model's report
// descriptor, printer-class interfaces as printer functions, CDC interfaces as serial functions)
// bound to one of dummy_hcd's controllers, so that the kernel's own host drivers (usbhid with hidraw
// and hiddev, usblp, cdc-acm), its listing, sysfs and uevents serve the library. The device models
// run unchanged on the gadget side's nodes ("/dev/hidgN", "/dev/g_printerN", "/dev/ttyGSN").
//
// Needs the kernel's configfs gadget support and dummy_hcd; runs as root in the emulated board.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

class GadgetDevice;

class GadgetBus {
  public:
    // Mounts configfs where it is not mounted yet; throws std::runtime_error without gadget support.
    GadgetBus();
    ~GadgetBus();
    GadgetBus(const GadgetBus &) = delete;
    GadgetBus &operator=(const GadgetBus &) = delete;

    // The dummy controllers ("dummy_udc.N"), one bus each.
    static std::vector<std::string> Controllers();

    // Builds the gadget for the active configuration of `desc`, with `reports` as the report
    // descriptor of its HID interfaces, and plugs it into the first free controller. Returns once the
    // host has enumerated it and every interface's host node exists; throws on a failure.
    std::shared_ptr<GadgetDevice> Plug(const UsbDeviceSpec &desc,
                                       const HidReports &reports = ShortReportScheme());

  private:
    friend class GadgetDevice;
    int next_gadget_ = 0;
    std::vector<bool> busy_;  // by controller
};

class GadgetDevice {
  public:
    ~GadgetDevice();
    GadgetDevice(const GadgetDevice &) = delete;
    GadgetDevice &operator=(const GadgetDevice &) = delete;

    // Attaches a model to the gadget side of function `index`: the interfaces in the order of the
    // description, a serial function's data interface not counted.
    template <class Model, class... Args>
    Model &Attach(size_t index, Args &&...args) {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        Model &ref = *model;
        AttachModel(index, std::move(model));
        return ref;
    }
    void AttachModel(size_t index, std::unique_ptr<DeviceModel> model);

    // Unbinds the gadget from its controller: the host sees the device go. Models stop first.
    // Returns once the host has removed the device (its "remove" uevent sent), which the kernel does
    // some time after the unbind: a later plug, or a hot-plug monitor started next, does not meet it.
    void Unplug();
    // Binds it again: the host enumerates it anew and gives it the next device number.
    void Replug();
    bool plugged() const { return plugged_; }

    // The host side: bus and device number, and the node the host driver gives each interface
    // ("/dev/hidraw0", "/dev/usb/lp0", "/dev/ttyACM0").
    int bus() const { return bus_; }
    int number() const { return number_; }
    const std::string &host_node(size_t index) const { return host_nodes_.at(index); }
    const std::string &controller() const { return udc_; }

  private:
    friend class GadgetBus;
    GadgetDevice(GadgetBus &bus, std::string dir, std::string udc, size_t udc_index, UsbDeviceSpec desc);
    struct Function;
    void Bind();
    void FindHost(std::chrono::milliseconds timeout);
    void StartModel(Function &f);
    void StopModels();

    struct Function {
        int number = 0;    // of the interface (a serial function's data interface follows it)
        std::string kind;  // "hid", "printer", "acm"
        std::string dir;   // the function's configfs directory
        std::string gadget_node;
        std::unique_ptr<DeviceModel> model;
        int fd = -1;
    };

    GadgetBus &owner_;
    std::string dir_;
    std::string udc_;
    size_t udc_index_;
    UsbDeviceSpec desc_;
    std::vector<Function> functions_;
    std::vector<std::string> host_nodes_;
    std::string host_dir_;  // the host's device in "/sys/bus/usb/devices"
    bool plugged_ = false;
    int bus_ = 0;
    int number_ = 0;
};

}  // namespace sim
