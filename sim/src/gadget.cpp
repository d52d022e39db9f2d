/*
 * Builds USB gadgets in configfs on dummy_udc controllers, so the kernel's own host side
 * enumerates the simulated devices, and runs device models on the gadget side's nodes. Plug writes
 * the description, links one function per interface and binds the gadget to a free controller;
 * binding then waits until the nodes of both sides exist. Models start once attached to a plugged
 * device, and again after each Replug. Unplug stops them and unbinds but keeps the configfs tree
 * and the controller's slot, which only the destructor gives up.
 */
#include "sim/gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sim {
namespace {

constexpr const char *kGadgets = "/sys/kernel/config/usb_gadget";

// A file that cannot be opened yields an empty string, which lets FindHost poll attributes that
// have not appeared yet. The newline that sysfs appends is trimmed so that values compare
// directly.
std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void WriteAttr(const std::string &path, const void *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("gadget: cannot open " + path);
    // The whole value goes in a single write, since configfs handles an attribute per write call;
    // a short write therefore counts as a failure.
    const ssize_t n = ::write(fd, data, size);
    ::close(fd);
    if (n != static_cast<ssize_t>(size)) throw std::runtime_error("gadget: cannot write " + path);
}

void WriteAttr(const std::string &path, const std::string &text) {
    WriteAttr(path, text.data(), text.size());
}

// The digits exclude the prefix: Hex(3, 2) gives "0x03" and Hex(0x1234, 4) gives "0x1234".
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

void MakeDir(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("gadget: cannot make " + path);
    }
}

std::vector<std::string> Glob(const std::string &pattern) {
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
}

std::string Basename(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node in "/dev" (or one folder below it) of the character device `major:minor`, empty if none.
std::string NodeOf(const std::string &dev_text) {
    unsigned major = 0, minor = 0;
    // Text read from a "dev" attribute that does not exist yet is empty, fails to parse here and
    // gives an empty path, which FindHost takes as not ready.
    if (std::sscanf(dev_text.c_str(), "%u:%u", &major, &minor) != 2) return {};
    for (const std::string &path : Glob("/dev/*")) {
        struct stat st {};
        // lstat does not follow symbolic links, so an alias in /dev is passed over and the device
        // node itself is returned.
        if (::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor)) {
            return path;
        }
    }
    for (const std::string &path : Glob("/dev/*/*")) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor)) {
            return path;
        }
    }
    return {};
}

const ConfigSpec &ActiveConfig(const UsbDeviceSpec &desc) {
    for (const ConfigSpec &c : desc.configs) {
        if (c.active) return c;
    }
    throw std::runtime_error("gadget: the description has no active configuration");
}

// The returned word is also the configfs function type, because Plug uses it as the first part of
// the folder name under "functions".
std::string FunctionKind(const InterfaceSpec &intf) {
    switch (intf.cls) {
        case 3:
            return "hid";
        case 7:
            return "printer";
        case 2:
            return "acm";
        default:
            throw std::runtime_error("gadget: no function for interface class " + std::to_string(intf.cls));
    }
}

}  // namespace

GadgetBus::GadgetBus() {
    if (::access(kGadgets, F_OK) != 0) {
        ::mount("configfs", "/sys/kernel/config", "configfs", 0, nullptr);
    }
    if (::access(kGadgets, F_OK) != 0) throw std::runtime_error("gadget: no configfs gadget support");
    // Slot i stands for the i-th controller in the sorted order of Controllers(), so that order
    // has to stay the same between calls.
    busy_.assign(Controllers().size(), false);
    if (busy_.empty()) throw std::runtime_error("gadget: no dummy controller");
}

GadgetBus::~GadgetBus() = default;

std::vector<std::string> GadgetBus::Controllers() {
    std::vector<std::string> out;
    for (const std::string &path : Glob("/sys/class/udc/dummy_udc.*")) out.push_back(Basename(path));
    // dummy_udc.10 after dummy_udc.9
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

std::shared_ptr<GadgetDevice> GadgetBus::Plug(const UsbDeviceSpec &desc, const HidReports &reports) {
    const std::vector<std::string> controllers = Controllers();
    size_t udc = 0;
    while (udc < busy_.size() && busy_[udc]) ++udc;
    if (udc >= busy_.size() || udc >= controllers.size())
        throw std::runtime_error("gadget: every controller is in use");

    const std::string dir = std::string(kGadgets) + "/torvi" + std::to_string(next_gadget_++);
    MakeDir(dir);
    // From here on the device object owns the folder: if a later step throws, its destructor
    // removes the functions recorded so far and the gadget's folders.
    std::shared_ptr<GadgetDevice> device(new GadgetDevice(*this, dir, controllers[udc], udc, desc));
    WriteAttr(dir + "/idVendor", Hex(desc.vendor_id, 4));
    WriteAttr(dir + "/idProduct", Hex(desc.product_id, 4));
    WriteAttr(dir + "/bcdDevice", Hex(desc.revision, 4));
    WriteAttr(dir + "/bcdUSB", Hex(desc.usb_version, 4));
    WriteAttr(dir + "/bDeviceClass", Hex(desc.cls, 2));
    WriteAttr(dir + "/bDeviceSubClass", Hex(desc.subclass, 2));
    WriteAttr(dir + "/bDeviceProtocol", Hex(desc.protocol, 2));
    WriteAttr(dir + "/bMaxPacketSize0", std::to_string(desc.max_packet0));
    // 0x409 is the USB language code for US English. The string attributes exist only inside this
    // folder, so it is made before they are written.
    MakeDir(dir + "/strings/0x409");
    if (desc.manufacturer) WriteAttr(dir + "/strings/0x409/manufacturer", *desc.manufacturer);
    if (desc.product) WriteAttr(dir + "/strings/0x409/product", *desc.product);
    if (desc.serial) WriteAttr(dir + "/strings/0x409/serialnumber", *desc.serial);

    const ConfigSpec &config = ActiveConfig(desc);
    const std::string config_dir = dir + "/configs/c." + std::to_string(config.number);
    MakeDir(config_dir);
    WriteAttr(config_dir + "/MaxPower", std::to_string(config.max_power_ma));
    WriteAttr(config_dir + "/bmAttributes", Hex(config.attributes, 2));

    size_t largest = 0;
    for (const HidReport &r : reports) largest = std::max(largest, r.size);
    for (const InterfaceSpec &intf : config.interfaces) {
        // A serial function brings its data interface with it.
        if (intf.alternate != 0 || intf.cls == 10) continue;
        GadgetDevice::Function f;
        f.number = intf.number;
        f.kind = FunctionKind(intf);
        f.dir = dir + "/functions/" + f.kind + ".if" + std::to_string(intf.number);
        MakeDir(f.dir);
        if (f.kind == "hid") {
            // One length for every report of the function: the largest report with its ID.
            WriteAttr(f.dir + "/protocol", std::to_string(intf.protocol));
            WriteAttr(f.dir + "/subclass", std::to_string(intf.subclass));
            // The extra byte is the report ID: with reports of 8 and 64 bytes the length written
            // is 65.
            WriteAttr(f.dir + "/report_length", std::to_string(largest + 1));
            const Bytes descriptor = HidReportDescriptor(reports);
            WriteAttr(f.dir + "/report_desc", descriptor.data(), descriptor.size());
        } else if (f.kind == "printer") {
            std::string pnp =
                "MFG:" + desc.manufacturer.value_or("") + ";MDL:" + desc.product.value_or("") + ";";
            WriteAttr(f.dir + "/pnp_string", pnp);
        }
        const std::string link = config_dir + "/" + Basename(f.dir);
        // The link is what puts the function into the configuration. It comes after the attributes
        // because the kernel refuses to change a HID function's attributes once it is linked.
        if (::symlink(f.dir.c_str(), link.c_str()) != 0)
            throw std::runtime_error("gadget: cannot link " + link);
        // The position in this list is the index AttachModel takes, and host_nodes_ follows the
        // same order.
        device->functions_.push_back(std::move(f));
    }
    busy_[udc] = true;
    device->Bind();
    return device;
}

GadgetDevice::GadgetDevice(GadgetBus &bus, std::string dir, std::string udc, size_t udc_index,
                           UsbDeviceSpec desc)
    : owner_(bus),
      dir_(std::move(dir)),
      udc_(std::move(udc)),
      udc_index_(udc_index),
      desc_(std::move(desc)) {}

GadgetDevice::~GadgetDevice() {
    try {
        Unplug();
    } catch (const std::exception &) {
        // Taken apart below all the same.
    }
    const std::string config_dir = dir_ + "/configs/c." + std::to_string(ActiveConfig(desc_).number);
    // The order matters: configfs will not remove a function that is still linked or a folder that
    // still has user-made entries. So the links go first, then the configuration, the functions,
    // the strings and last the gadget.
    for (const Function &f : functions_) ::unlink((config_dir + "/" + Basename(f.dir)).c_str());
    ::rmdir((config_dir + "/strings/0x409").c_str());
    ::rmdir(config_dir.c_str());
    for (const Function &f : functions_) ::rmdir(f.dir.c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
    // Writes into the bus, so the GadgetBus must outlive every device it plugged.
    owner_.busy_[udc_index_] = false;
}

void GadgetDevice::Bind() {
    // Writing the controller's name connects the gadget, and the host begins to enumerate it.
    WriteAttr(dir_ + "/UDC", udc_);
    // Set before the wait, so that if FindHost times out the destructor's Unplug still unbinds the
    // gadget.
    plugged_ = true;
    FindHost(std::chrono::seconds(10));
    // On the first Bind no model is attached yet; this loop serves Replug, restarting the models
    // that Unplug stopped.
    for (Function &f : functions_) {
        if (f.model) StartModel(f);
    }
}

void GadgetDevice::StartModel(Function &f) {
    // O_NOCTTY keeps a serial node from becoming the controlling terminal of this process.
    f.fd = ::open(f.gadget_node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f.fd < 0) throw std::runtime_error("gadget: cannot open " + f.gadget_node);
    // Raw mode stops the terminal layer from echoing or translating the bytes that the model
    // exchanges with the host.
    if (f.kind == "acm") {
        termios t{};
        if (::tcgetattr(f.fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(f.fd, TCSANOW, &t);
        }
    }
    // The gadget side keeps report boundaries itself: every write is one report or one transfer.
    f.model->SetLine(-1, Delivery::Stream);
    f.model->Start(f.fd, f.kind == "hid");
}

// Polls until the host shows the device and both nodes of every function exist, then records where
// it was found. The deadline is checked after a full pass, so even a zero timeout looks once.
void GadgetDevice::FindHost(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // sysfs shows the IDs without a prefix, so "0x1234" is cut to "1234" before comparing.
    const std::string vendor = Hex(desc_.vendor_id, 4).substr(2),
                      product = Hex(desc_.product_id, 4).substr(2);
    for (;;) {
        // Each pass starts afresh, so nodes found in an incomplete pass are not listed twice.
        host_nodes_.clear();
        std::string device_dir;
        for (const std::string &path : Glob("/sys/bus/usb/devices/*")) {
            if (ReadText(path + "/idVendor") == vendor && ReadText(path + "/idProduct") == product &&
                (!desc_.serial || ReadText(path + "/serial") == *desc_.serial)) {
                device_dir = path;
            }
        }
        bool complete = !device_dir.empty();
        for (size_t i = 0; complete && i < functions_.size(); ++i) {
            Function &f = functions_[i];
            // For device 1-1 with configuration 1 and interface 0 this gives the folder
            // "1-1/1-1:1.0" under the devices directory.
            const std::string intf = device_dir + "/" + Basename(device_dir) + ":" +
                                     std::to_string(ActiveConfig(desc_).number) + "." +
                                     std::to_string(f.number);
            std::vector<std::string> host;
            if (f.kind == "hid") {
                host = Glob(intf + "/*/hidraw/hidraw*");
                f.gadget_node = NodeOf(ReadText(f.dir + "/dev"));
            } else if (f.kind == "printer") {
                host = Glob(intf + "/usbmisc/lp*");
                std::vector<std::string> gadget = Glob("/sys/class/usb_printer_gadget/g_printer*");
                f.gadget_node = gadget.empty() ? "" : NodeOf(ReadText(gadget.back() + "/dev"));
            } else {
                host = Glob(intf + "/tty/ttyACM*");
                // The port number picks the gadget's terminal: port_num 0 means /dev/ttyGS0. While
                // the attribute is unreadable the path has no number, and the access check below
                // fails.
                f.gadget_node = "/dev/ttyGS" + ReadText(f.dir + "/port_num");
            }
            std::string node;
            if (!host.empty()) node = NodeOf(ReadText(host.front() + "/dev"));
            // One missing node ends the loop over the functions, and the whole search is repeated
            // after the pause.
            complete = !node.empty() && !f.gadget_node.empty() && ::access(f.gadget_node.c_str(), F_OK) == 0;
            host_nodes_.push_back(node);
        }
        if (complete) {
            host_dir_ = device_dir;
            // Read again at each bind, because the host assigns a new device number when the
            // device is enumerated anew.
            bus_ = std::stoi(ReadText(device_dir + "/busnum"));
            number_ = std::stoi(ReadText(device_dir + "/devnum"));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("gadget: the host did not enumerate " + dir_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An index past the last function throws from at(), and a second model for the same function is
// refused. On an unplugged device the model is only stored, and the next Bind starts it.
void GadgetDevice::AttachModel(size_t index, std::unique_ptr<DeviceModel> model) {
    Function &f = functions_.at(index);
    if (f.model) throw std::logic_error("gadget: the interface has a model already");
    f.model = std::move(model);
    if (plugged_) StartModel(f);
}

void GadgetDevice::StopModels() {
    for (Function &f : functions_) {
        // Stopped before its descriptor is closed, so the model cannot go on using a number the
        // system may hand out again. The model itself stays in place for Replug.
        if (f.model) f.model->Stop();
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
    }
}

void GadgetDevice::Unplug() {
    if (!plugged_) return;
    // The models let go of the gadget side's nodes before the functions are unbound.
    StopModels();
    plugged_ = false;
    // The kernel strips the newline and takes the empty name as a request to unbind; a zero-length
    // write would not reach the attribute.
    WriteAttr(dir_ + "/UDC", "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the host to drop its folder, so that a Replug straight afterwards cannot match the
    // departing device in FindHost.
    while (::access(host_dir_.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("gadget: the host did not remove " + host_dir_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Uses the same configfs tree and controller again, which is possible because the slot stays busy
// while the device is unplugged.
void GadgetDevice::Replug() {
    if (plugged_) return;
    Bind();
}

}  // namespace sim
