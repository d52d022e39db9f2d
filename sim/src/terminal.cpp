#include "sim/terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal.h"
#include "sim/sandbox.h"
#include "sim/uevent.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_terminal_exists{false};

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error("sim::Terminal: " + what + ": " + std::strerror(errno));
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void MakeDirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        errno = ec.value();
        Fail("mkdir " + path);
    }
}

void WriteText(const std::string &path, std::string_view text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) Fail("open " + path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            Fail("write " + path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void MountTmpfsAt(const std::string &path, std::vector<std::string> &mounts) {
    MakeDirs(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) Fail("mount tmpfs on " + path);
    mounts.push_back(path);
}

// A pseudo-terminal pair: master and slave both close-on-exec and never a controlling terminal.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    dev_t rdev = 0;
};

Pty OpenPty(bool raw) {
    Pty pty;
    pty.master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) Fail("open /dev/ptmx");
    char name[64];
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 ||
        ptsname_r(pty.master, name, sizeof name) != 0) {
        int saved = errno;
        close(pty.master);
        errno = saved;
        Fail("unlocking a pseudo-terminal");
    }
    pty.slave_path = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (pty.slave < 0 || fstat(pty.slave, &st) != 0) {
        int saved = errno;
        if (pty.slave >= 0) close(pty.slave);
        close(pty.master);
        errno = saved;
        Fail(std::string("open ") + name);
    }
    pty.rdev = st.st_rdev;
    if (raw) {
        termios t{};
        if (tcgetattr(pty.slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(pty.slave, TCSANOW, &t);
        }
    }
    return pty;
}

void ClosePty(std::atomic<int> &master, int &slave) {
    int m = master.exchange(-1);
    if (m >= 0) close(m);  // hangs up every opener of the slave
    if (slave >= 0) close(slave);
    slave = -1;
}

const InterfaceSpec *ActiveAlternate(const ConfigSpec &config, int number) {
    const InterfaceSpec *first = nullptr;
    for (const auto &intf : config.interfaces) {
        if (intf.number != number) continue;
        if (intf.active) return &intf;
        if (!first) first = &intf;
    }
    return first;
}

const ConfigSpec *ActiveConfig(const UsbDeviceSpec &desc) {
    for (const auto &config : desc.configs)
        if (config.active) return &config;
    return nullptr;
}

NodeKind ResolveNode(const InterfaceSpec &intf) {
    if (DefaultDriver(intf) == "(none)") return NodeKind::None;
    if (intf.node != NodeKind::Auto) return intf.node;
    if (intf.cls == 3) return NodeKind::Hidraw;
    if (intf.cls == 7) return NodeKind::Usbmisc;
    return NodeKind::None;
}

bool HasHiddev(const InterfaceSpec &intf) {
    if (intf.hiddev == Hiddev::Auto) return intf.protocol == 0;
    return intf.hiddev != Hiddev::None;
}

int NodeIndex(const std::string &node_sysfs) {
    return std::atoi(node_sysfs.substr(node_sysfs.find_last_not_of("0123456789") + 1).c_str());
}

int LowestFree(const std::set<int> &taken) {
    int n = 0;
    while (taken.count(n)) ++n;
    return n;
}

// The indexes of the nodes of one kind taken by the plugged devices and by the interfaces of the
// device being plugged.
template <typename Path>
std::set<int> TakenIndexes(const std::vector<std::shared_ptr<UsbDevice>> &devices, const UsbDevice &dev,
                           Path path) {
    std::set<int> taken;
    auto add = [&](const UsbDevice &d) {
        for (const auto &i : d.interfaces()) {
            const std::string p = path(*i);
            if (!p.empty()) taken.insert(NodeIndex(p));
        }
    };
    for (const auto &d : devices) add(*d);
    add(dev);
    return taken;
}

// A node under the name the kernel gives it ("/dev/hidraw0", "/dev/usb/lp0"): the pseudo-terminal's
// slave bound onto a file of that name. Returns the name.
std::string BindNode(const std::string &slave_path, const std::string &name) {
    MakeDirs(fs::path(name).parent_path());
    WriteText(name, "");
    if (mount(slave_path.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("bind " + name);
    return name;
}

// Removes a node made by BindNode, as the kernel removes it at the unplug; whoever has it open keeps
// the pseudo-terminal until the hang-up.
void UnbindNode(const std::string &name) {
    if (name.rfind("/dev/pts/", 0) == 0 || name.empty()) return;
    umount2(name.c_str(), MNT_DETACH);
    unlink(name.c_str());
}

}  // namespace

UsbDeviceSpec HidDeviceSpec(uint16_t vendor_id, uint16_t product_id, std::optional<std::string> product,
                            std::optional<std::string> manufacturer, std::optional<std::string> serial) {
    UsbDeviceSpec desc;
    desc.vendor_id = vendor_id;
    desc.product_id = product_id;
    desc.product = std::move(product);
    desc.manufacturer = std::move(manufacturer);
    desc.serial = std::move(serial);
    ConfigSpec config;
    config.attributes = 0x80;
    InterfaceSpec intf;
    intf.cls = 3;
    intf.endpoints = {{0x81, 3, 64, 1, 'm'}, {0x02, 3, 64, 1, 'm'}};
    config.interfaces.push_back(intf);
    desc.configs.push_back(config);
    return desc;
}

UsbDeviceSpec PrinterDeviceSpec(uint16_t vendor_id, uint16_t product_id, std::optional<std::string> product,
                                std::optional<std::string> manufacturer, std::optional<std::string> serial) {
    UsbDeviceSpec desc =
        HidDeviceSpec(vendor_id, product_id, std::move(product), std::move(manufacturer), std::move(serial));
    InterfaceSpec &intf = desc.configs[0].interfaces[0];
    intf.cls = 7;
    intf.subclass = 1;
    intf.protocol = 2;
    intf.endpoints = {{0x81, 2, 64, 0, 'm'}, {0x02, 2, 64, 0, 'm'}};
    return desc;
}

UsbDeviceSpec HubDeviceSpec(int ports, Speed speed) {
    UsbDeviceSpec desc;
    desc.speed = speed;
    desc.max_children = ports;
    desc.cls = 9;
    desc.protocol = speed == Speed::High ? 1 : 0;
    desc.vendor_id = 0x05e3;
    desc.product_id = 0x0608;
    desc.revision = 0x6090;
    desc.product = "USB2.0 Hub";
    ConfigSpec config;
    config.attributes = 0xe0;
    config.max_power_ma = 100;
    InterfaceSpec intf;
    intf.cls = 9;
    intf.endpoints = {{0x81, 3, 1, 256, 'm'}};
    config.interfaces.push_back(intf);
    desc.configs.push_back(config);
    return desc;
}

UsbInterface *UsbDevice::Interface(int number) {
    for (auto &intf : interfaces_)
        if (intf->number == number) return intf.get();
    return nullptr;
}

termios SerialPeer::Termios() const {
    termios t{};
    int fd = master_.load();
    // The master side reports the line settings of its slave.
    if (fd >= 0) tcgetattr(fd, &t);
    return t;
}

bool SerialPeer::SetTermios(const termios &settings) {
    int fd = master_.load();
    return fd >= 0 && tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool SerialPeer::WritePaced(const Bytes &bytes, const Pacing &pacing) const {
    int fd = master_.load();
    return fd >= 0 && sim::WritePaced(fd, slave_, bytes.data(), bytes.size(), pacing);
}

bool SerialPeer::InputDrained() const {
    return slave_ < 0 || sim::InputDrained(slave_);
}

bool UsbInterface::WriteReport(const std::vector<uint8_t> &report) const {
    int fd = master_.load();
    return fd >= 0 && sim::WriteReport(fd, hid ? slave_ : -1, report.data(), report.size());
}

bool UsbInterface::InputDrained() const {
    return slave_ < 0 || sim::InputDrained(slave_);
}

Terminal::Terminal() : Terminal(Options{}) {}

Terminal::Terminal(Options options) : options_(options) {
    if (!Sandbox().entered)
        throw std::runtime_error(
            "sim::Terminal: the sandbox was not entered (call sim::EnterSandbox() in main)");
    // A second terminal would mount over the first one's file systems.
    if (g_terminal_exists.exchange(true)) throw std::logic_error("sim::Terminal: one terminal at a time");
    try {
        MountAll();
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (int bus = 1; bus <= options_.buses; ++bus) RootHub(bus);
        WriteListingLocked();
    } catch (...) {
        if (uevent_fd_ >= 0) close(uevent_fd_);
        UnmountAll();
        g_terminal_exists = false;
        throw;
    }
}

void Terminal::Keep(std::shared_ptr<void> object) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    kept_.push_back(std::move(object));
}

Terminal::~Terminal() {
    for (std::thread &writer : delayed_nodes_) writer.join();
    // Kept objects may plug and unplug devices of their own as they go: outside the lock, newest first.
    std::vector<std::shared_ptr<void>> kept;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        kept.swap(kept_);
    }
    while (!kept.empty()) {
        kept.pop_back();
    }
    std::vector<std::shared_ptr<UsbDevice>> roots;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (auto &dev : devices_)
            if (dev->level() == 0) roots.push_back(dev);
    }
    // Nothing may escape a destructor: a failure here is reported and the teardown goes on.
    auto report = [](const std::exception &e) {
        (void)std::fprintf(stderr, "sim::~Terminal: %s\n", e.what());
    };
    for (auto &root : roots) {
        try {
            Unplug(root);
        } catch (const std::exception &e) {
            report(e);
        }
    }
    std::vector<std::shared_ptr<SerialPeer>> serials;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        serials = serials_;
    }
    for (auto &peer : serials) {
        try {
            RemoveSerial(peer);
        } catch (const std::exception &e) {
            report(e);
        }
    }
    std::vector<std::unique_ptr<DeviceModel>> retired;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        retired.swap(retired_);
    }
    for (auto &model : retired) model->Stop();
    retired.clear();
    if (uevent_fd_ >= 0) close(uevent_fd_);
    UnmountAll();
    g_terminal_exists = false;
}

void Terminal::MountAll() {
    // Host nodes to bind into the new "/dev", opened before the tmpfs hides them.
    static const char *const kHostNodes[] = {"null", "zero", "urandom", "random", "tty"};
    std::map<std::string, int> host;
    for (const char *node : kHostNodes) {
        int fd = open((std::string("/dev/") + node).c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) host[node] = fd;
    }
    auto close_host = [&] {
        for (auto &[name, fd] : host) close(fd);
        host.clear();
    };
    try {
        MountTmpfsAt("/sys", mounts_);
        for (const char *dir :
             {"/sys/kernel/debug/usb", "/sys/bus/usb/devices", "/sys/devices", "/sys/class/power_supply"})
            MakeDirs(dir);
        if (options_.listing == ListingPlace::Debugfs || options_.listing == ListingPlace::Both)
            listing_paths_.push_back("/sys/kernel/debug/usb/devices");
        if (options_.listing == ListingPlace::ProcBus || options_.listing == ListingPlace::Both) {
            MountTmpfsAt("/proc/bus", mounts_);
            MakeDirs("/proc/bus/usb");
            listing_paths_.insert(listing_paths_.begin(), "/proc/bus/usb/devices");
        }

        MountTmpfsAt("/dev", mounts_);
        // The pseudo-terminals live in "/dev/.pts", reached through the links "/dev/pts" and
        // "/dev/ptmx": the library's walk of "/dev" skips directories whose names begin with "." and
        // does not follow links, so it meets each interface's terminal only under the node name the
        // kernel gives it ("/dev/usb/lp0", "/dev/hidraw0").
        MakeDirs("/dev/.pts");
        if (mount("devpts", "/dev/.pts", "devpts", MS_NOSUID | MS_NOEXEC,
                  "newinstance,ptmxmode=0666,mode=0620") != 0)
            Fail("mount devpts on /dev/.pts");
        mounts_.push_back("/dev/.pts");
        if (symlink(".pts", "/dev/pts") != 0) Fail("symlink /dev/pts");
        if (symlink(".pts/ptmx", "/dev/ptmx") != 0) Fail("symlink /dev/ptmx");
        for (auto &[name, fd] : host) {
            std::string target = "/dev/" + name;
            WriteText(target, "");
            std::string source = "/proc/self/fd/" + std::to_string(fd);
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("bind " + target);
            mounts_.push_back(target);
        }
        MakeDirs("/dev/shm");
        chmod("/dev/shm", 01777);
        for (auto [link, target] : {std::pair{"/dev/fd", "/proc/self/fd"},
                                    {"/dev/stdin", "/proc/self/fd/0"},
                                    {"/dev/stdout", "/proc/self/fd/1"},
                                    {"/dev/stderr", "/proc/self/fd/2"}})
            if (symlink(target, link) != 0) Fail(std::string("symlink ") + link);
        close_host();
    } catch (...) {
        close_host();
        throw;
    }
    uevent_fd_ = OpenUeventSocket(0);
    if (uevent_fd_ < 0) Fail("netlink uevent socket");
}

void Terminal::UnmountAll() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounts_.clear();
}

std::shared_ptr<UsbDevice> Terminal::Find(int bus, int number) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto &dev : devices_)
        if (dev->bus() == bus && dev->number() == number) return dev;
    return nullptr;
}

std::shared_ptr<UsbDevice> Terminal::RootHub(int bus) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto &dev : devices_)
        if (dev->bus() == bus && dev->level() == 0) return dev;
    UsbDeviceSpec desc = HubDeviceSpec(options_.root_hub_ports, Speed::High);
    desc.bus = bus;
    desc.number = 1;
    desc.vendor_id = 0x1d6b;
    desc.product_id = 0x0002;
    desc.revision = 0x0601;
    desc.manufacturer = "Linux 6.1.0 ehci_hcd";
    desc.product = "EHCI Host Controller";
    desc.serial = Format("ci_hdrc.%d", bus - 1);
    desc.configs[0].max_power_ma = 0;
    desc.configs[0].interfaces[0].endpoints[0].max_packet = 4;
    std::vector<std::string> events;
    auto dev = PlugLocked(desc, events);
    WriteListingLocked();
    SendAll(events);
    if (TerminalObserver *observer = observer_) observer->Changed();
    return dev;
}

std::shared_ptr<UsbDevice> Terminal::PlugRootHub(UsbDeviceSpec desc) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (desc.bus < 1 || desc.bus > 255)
        throw std::invalid_argument("sim::Terminal::PlugRootHub: bus out of range");
    for (const auto &dev : devices_)
        if (dev->bus() == desc.bus)
            throw std::invalid_argument("sim::Terminal::PlugRootHub: the bus has devices");
    desc.number = 1;
    desc.parent = 0;
    std::vector<std::string> events;
    auto dev = PlugLocked(desc, events);
    WriteListingLocked();
    SendAll(events);
    return dev;
}

std::shared_ptr<UsbDevice> Terminal::Plug(const UsbDeviceSpec &desc) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (desc.bus < 1 || desc.bus > 255) throw std::invalid_argument("sim::Terminal::Plug: bus out of range");
    RootHub(desc.bus);
    std::vector<std::string> events;
    auto dev = PlugLocked(desc, events);
    WriteListingLocked();
    SendAll(events);
    return dev;
}

std::shared_ptr<UsbDevice> Terminal::PlugLocked(const UsbDeviceSpec &desc, std::vector<std::string> &events) {
    auto dev = std::make_shared<UsbDevice>();
    dev->desc_ = desc;
    bool root = desc.number == 1 && desc.parent == 0 && Find(desc.bus, 1) == nullptr;
    std::shared_ptr<UsbDevice> parent;
    if (!root) {
        parent = desc.parent == 0 ? nullptr : Find(desc.bus, desc.parent);
        if (desc.parent == 0) {
            for (const auto &d : devices_)
                if (d->bus() == desc.bus && d->level() == 0) parent = d;
        }
        if (!parent)
            throw std::invalid_argument("sim::Terminal::Plug: no parent hub with that device number");
        if (parent->children_.size() < static_cast<size_t>(parent->desc_.max_children))
            parent->children_.resize(static_cast<size_t>(parent->desc_.max_children));
        auto free_port = [&](int from) {
            for (int p = std::max(from, 0); p < parent->desc_.max_children; ++p)
                if (parent->children_[static_cast<size_t>(p)].expired()) return p;
            throw std::invalid_argument("sim::Terminal::Plug: the hub has no free port");
        };
        if (desc.port == kAnyPort) dev->desc_.port = free_port(0);
        if (dev->desc_.port < 0 || dev->desc_.port >= parent->desc_.max_children)
            throw std::invalid_argument("sim::Terminal::Plug: the parent has no such port");
        if (!parent->children_[static_cast<size_t>(dev->desc_.port)].expired()) {
            if (!options_.next_free_port)
                throw std::invalid_argument("sim::Terminal::Plug: the port is taken");
            dev->desc_.port = free_port(dev->desc_.port);
        }
        if (desc.number == 0) {
            // As the kernel does: round the bus from the number after the last one handed out,
            // skipping those in use, so that a replugged device gets a new number.
            std::set<int> taken;
            for (const auto &d : devices_)
                if (d->bus() == desc.bus) taken.insert(d->number());
            int &next = next_number_[desc.bus];
            if (next < 1 || next > kMaxDeviceNumber) next = 2;
            int n = next;
            while (n <= kMaxDeviceNumber && taken.count(n)) ++n;
            if (n > kMaxDeviceNumber) {
                n = 1;
                while (n <= kMaxDeviceNumber && taken.count(n)) ++n;
            }
            if (n > kMaxDeviceNumber)
                throw std::invalid_argument("sim::Terminal::Plug: the bus has no free number");
            next = n >= kMaxDeviceNumber ? 1 : n + 1;
            dev->desc_.number = n;
        } else if (Find(desc.bus, desc.number)) {
            throw std::invalid_argument("sim::Terminal::Plug: device number in use");
        }
        dev->level_ = parent->level_ + 1;
        dev->port_path_ = (parent->level_ == 0 ? std::string() : parent->port_path_ + ".") +
                          std::to_string(dev->desc_.port + 1);
        dev->name_ = std::to_string(desc.bus) + "-" + dev->port_path_;
        dev->devpath_ = parent->devpath_ + "/" + dev->name_;
        dev->parent_ = parent;
        parent->children_[static_cast<size_t>(dev->desc_.port)] = dev;
    } else {
        dev->level_ = 0;
        dev->port_path_ = "0";
        dev->name_ = "usb" + std::to_string(desc.bus);
        dev->devpath_ = Format("/devices/platform/ci_hdrc.%d/usb%d", desc.bus - 1, desc.bus);
    }

    try {
        if (const ConfigSpec *config = ActiveConfig(dev->desc_)) {
            std::vector<int> numbers;
            for (const auto &intf : config->interfaces)
                if (std::find(numbers.begin(), numbers.end(), intf.number) == numbers.end())
                    numbers.push_back(intf.number);
            for (int number : numbers) {
                const InterfaceSpec *alt = ActiveAlternate(*config, number);
                auto intf = std::make_unique<UsbInterface>();
                intf->config = config->number;
                intf->number = number;
                intf->cls = alt->cls;
                NodeKind kind = ResolveNode(*alt);
                if (kind != NodeKind::None) {
                    Pty pty = OpenPty(true);
                    intf->master_ = pty.master;
                    intf->slave_ = pty.slave;
                    intf->node_path = pty.slave_path;
                    intf->rdev = pty.rdev;
                    intf->hid = kind == NodeKind::Hidraw;
                    if (intf->hid && HasHiddev(*alt)) {
                        Pty hiddev = OpenPty(true);
                        intf->hiddev_master_ = hiddev.master;
                        intf->hiddev_slave_ = hiddev.slave;
                        intf->hiddev_path = hiddev.slave_path;
                        intf->hiddev_rdev = hiddev.rdev;
                    }
                }
                dev->interfaces_.push_back(std::move(intf));
            }
        }
        BuildSysfs(*dev);
    } catch (...) {
        RemoveNodes(*dev);
        HangUp(*dev);
        if (parent) parent->children_[static_cast<size_t>(dev->desc_.port)].reset();
        throw;
    }
    devices_.push_back(dev);
    AddEvents(*dev, events);
    return dev;
}

void Terminal::BuildSysfs(UsbDevice &dev) {
    const UsbDeviceSpec &desc = dev.desc_;
    std::string dir = "/sys" + dev.devpath_;
    MakeDirs(dir);
    auto attr = [&](const std::string &name, const std::string &text) {
        WriteText(dir + "/" + name, text + "\n");
    };
    attr("busnum", std::to_string(desc.bus));
    attr("devnum", std::to_string(desc.number));
    attr("devpath", dev.port_path_);
    attr("idVendor", Format("%04x", desc.vendor_id));
    attr("idProduct", Format("%04x", desc.product_id));
    attr("bcdDevice", Format("%04x", desc.revision));
    attr("bDeviceClass", Format("%02x", desc.cls));
    attr("speed", SpeedText(desc.speed));
    attr("maxchild", std::to_string(desc.max_children));
    if (desc.manufacturer) attr("manufacturer", *desc.manufacturer);
    if (desc.product) attr("product", *desc.product);
    if (desc.serial) attr("serial", *desc.serial);
    attr(
        "uevent",
        Format("MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/%03d/%03d\nDEVTYPE=usb_device\nBUSNUM=%03d\nDEVNUM=%03d",
               (desc.bus - 1) * 128 + desc.number - 1, desc.bus, desc.number, desc.bus, desc.number));
    std::string links = "/sys/bus/usb/devices/";
    if (symlink(("../../.." + dev.devpath_).c_str(), (links + dev.name_).c_str()) != 0)
        Fail("symlink " + dev.name_);

    const ConfigSpec *config = ActiveConfig(desc);
    std::string if_prefix = std::to_string(desc.bus) + "-" + dev.port_path_ + ":";
    for (auto &intf : dev.interfaces_) {
        std::string name = if_prefix + Format("%d.%d", intf->config, intf->number);
        intf->sysfs_dir = Format("%s/%s", dir.c_str(), name.c_str());
        MakeDirs(intf->sysfs_dir);
        const InterfaceSpec *alt = ActiveAlternate(*config, intf->number);
        WriteText(intf->sysfs_dir + "/bInterfaceNumber", Format("%02x\n", intf->number));
        WriteText(intf->sysfs_dir + "/bInterfaceClass", Format("%02x\n", alt->cls));
        WriteText(intf->sysfs_dir + "/bAlternateSetting", Format("%2d\n", alt->alternate));
        if (symlink(("../../.." + dev.devpath_ + "/" + name).c_str(), (links + name).c_str()) != 0)
            Fail("symlink " + name);
        if (intf->node_path.empty()) continue;
        const bool raw_hid = intf->hid;
        int index = LowestFree(TakenIndexes(devices_, dev, [raw_hid](const UsbInterface &i) {
            return i.hid == raw_hid ? i.node_sysfs : std::string();
        }));
        if (intf->hid) {
            std::string hid =
                Format("%04X:%04X:%04X.%04X", 3, desc.vendor_id, desc.product_id, ++hid_counter_ & 0xffff);
            intf->node_sysfs = intf->sysfs_dir + "/" + hid + "/hidraw/hidraw" + std::to_string(index);
            if (!intf->hiddev_path.empty()) {
                Hiddev place = alt->hiddev;
                if (place == Hiddev::Auto)
                    place = (hiddev_turn_++ % 2) == 0 ? Hiddev::BeforeRawNode : Hiddev::AfterRawNode;
                PlaceHiddev(dev, *intf, intf->sysfs_dir + "/" + hid, place == Hiddev::BeforeRawNode);
                intf->hiddev_path = BindNode(
                    intf->hiddev_path, "/dev/usb/hiddev" + std::to_string(NodeIndex(intf->hiddev_sysfs)));
            }
        } else {
            intf->node_sysfs = intf->sysfs_dir + "/usbmisc/lp" + std::to_string(index);
        }
        MakeDirs(intf->node_sysfs);
        std::string text =
            alt->dev_text ? *alt->dev_text : Format("%u:%u\n", major(intf->rdev), minor(intf->rdev));
        if (options_.node_delay.count() > 0) {
            // Written later unless the device went meanwhile (its folder is gone then).
            delayed_nodes_.emplace_back([dir = intf->node_sysfs, text, delay = options_.node_delay] {
                std::this_thread::sleep_for(delay);
                const int fd = ::open((dir + "/dev").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) return;
                const ssize_t written = ::write(fd, text.data(), text.size());
                (void)written;
                ::close(fd);
            });
        } else {
            WriteText(intf->node_sysfs + "/dev", text);
        }
        intf->node_path =
            BindNode(intf->node_path, (intf->hid ? "/dev/hidraw" : "/dev/usb/lp") + std::to_string(index));
    }
}

void Terminal::PlaceHiddev(const UsbDevice &dev, UsbInterface &intf, const std::string &hid_dir, bool first) {
    const std::set<int> taken =
        TakenIndexes(devices_, dev, [](const UsbInterface &i) { return i.hiddev_sysfs; });
    intf.hiddev_sysfs = intf.sysfs_dir + "/usbmisc/hiddev" + std::to_string(LowestFree(taken));
    const std::string misc_dir = intf.sysfs_dir + "/usbmisc";
    auto make = [&](bool hiddev_made_first) {
        for (int step = 0; step < 2; ++step) {
            if ((step == 0) == hiddev_made_first) {
                MakeDirs(intf.hiddev_sysfs);
                WriteText(intf.hiddev_sysfs + "/dev",
                          Format("%u:%u\n", major(intf.hiddev_rdev), minor(intf.hiddev_rdev)));
            } else {
                MakeDirs(intf.node_sysfs);
            }
        }
    };
    // Whether a directory lists its entries oldest or newest first depends on the kernel: make the
    // two, look, and make them again the other way round when the order is not the one wanted.
    auto hiddev_listed_first = [&] {
        DIR *d = opendir(intf.sysfs_dir.c_str());
        if (!d) Fail("opendir " + intf.sysfs_dir);
        bool result = false;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "usbmisc" || intf.sysfs_dir + "/" + name == hid_dir) {
                result = name == "usbmisc";
                break;
            }
        }
        closedir(d);
        return result;
    };
    make(first);
    if (hiddev_listed_first() != first) {
        std::error_code ec;
        fs::remove_all(misc_dir, ec);
        fs::remove_all(hid_dir, ec);
        make(!first);
    }
}

void Terminal::RemoveNodes(UsbDevice &dev) {
    for (auto &intf : dev.interfaces_) {
        UnbindNode(intf->node_path);
        UnbindNode(intf->hiddev_path);
    }
}

void Terminal::RemoveSysfs(UsbDevice &dev) {
    RemoveNodes(dev);
    std::error_code ec;
    std::string links = "/sys/bus/usb/devices/";
    for (auto &intf : dev.interfaces_) {
        if (!intf->sysfs_dir.empty())
            fs::remove(links + intf->sysfs_dir.substr(intf->sysfs_dir.rfind('/') + 1), ec);
    }
    fs::remove(links + dev.name_, ec);
    fs::remove_all("/sys" + dev.devpath_, ec);
}

std::string Terminal::UsbDeviceUevent(const UsbDevice &dev, const char *action) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const UsbDeviceSpec &s = dev.desc_;
    std::vector<std::string> kv = {std::string("ACTION=") + action, "DEVPATH=" + dev.devpath_,
                                   "SUBSYSTEM=usb"};
    kv.push_back("MAJOR=189");
    kv.push_back(Format("MINOR=%d", (s.bus - 1) * 128 + s.number - 1));
    kv.push_back(Format("DEVNAME=bus/usb/%03d/%03d", s.bus, s.number));
    kv.push_back("DEVTYPE=usb_device");
    if (std::strcmp(action, "bind") == 0) kv.push_back("DRIVER=usb");
    kv.push_back(Format("PRODUCT=%x/%x/%x", s.vendor_id, s.product_id, s.revision));
    kv.push_back(Format("TYPE=%d/%d/%d", s.cls, s.subclass, s.protocol));
    if (options_.uevent_form == UeventForm::Busnum) {
        kv.push_back(Format("BUSNUM=%03d", s.bus));
        kv.push_back(Format("DEVNUM=%03d", s.number));
    } else {
        kv.push_back(Format("DEVICE=/proc/bus/usb/%03d/%03d", s.bus, s.number));
    }
    kv.push_back("SEQNUM=" + std::to_string(++seqnum_));
    return FormatUevent(std::string(action) + "@" + dev.devpath_, kv);
}

void Terminal::AddEvents(const UsbDevice &dev, std::vector<std::string> &events) {
    events.push_back(UsbDeviceUevent(dev, "add"));
    if (!options_.full_uevent_sequence) return;
    const UsbDeviceSpec &s = dev.desc_;
    const ConfigSpec *config = ActiveConfig(s);
    auto intf_event = [&](const UsbInterface &intf, const char *action) {
        const InterfaceSpec *alt = ActiveAlternate(*config, intf.number);
        std::string path = intf.sysfs_dir.substr(4);  // without "/sys"
        std::vector<std::string> kv = {std::string("ACTION=") + action, "DEVPATH=" + path, "SUBSYSTEM=usb",
                                       "DEVTYPE=usb_interface"};
        if (std::strcmp(action, "bind") == 0) kv.push_back("DRIVER=" + DefaultDriver(*alt));
        kv.push_back(Format("PRODUCT=%x/%x/%x", s.vendor_id, s.product_id, s.revision));
        kv.push_back(Format("TYPE=%d/%d/%d", s.cls, s.subclass, s.protocol));
        kv.push_back(Format("INTERFACE=%d/%d/%d", alt->cls, alt->subclass, alt->protocol));
        kv.push_back(Format("MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                            s.vendor_id, s.product_id, s.revision, s.cls, s.subclass, s.protocol, alt->cls,
                            alt->subclass, alt->protocol, intf.number));
        kv.push_back("SEQNUM=" + std::to_string(++seqnum_));
        return FormatUevent(std::string(action) + "@" + path, kv);
    };
    for (const auto &intf : dev.interfaces_) events.push_back(intf_event(*intf, "add"));
    for (const auto &intf : dev.interfaces_) {
        if (intf->node_sysfs.empty()) continue;
        std::string path = intf->node_sysfs.substr(4);
        std::string node = path.substr(path.rfind('/') + 1);
        events.push_back(FormatUevent(
            "add@" + path,
            {"ACTION=add", "DEVPATH=" + path, intf->hid ? "SUBSYSTEM=hidraw" : "SUBSYSTEM=usbmisc",
             Format("MAJOR=%u", major(intf->rdev)), Format("MINOR=%u", minor(intf->rdev)),
             "DEVNAME=" + (intf->hid ? node : "usb/" + node), "SEQNUM=" + std::to_string(++seqnum_)}));
        if (!intf->hiddev_sysfs.empty()) events.push_back(HiddevEvent(*intf, "add"));
    }
    for (const auto &intf : dev.interfaces_)
        if (DefaultDriver(*ActiveAlternate(*config, intf->number)) != "(none)")
            events.push_back(intf_event(*intf, "bind"));
    events.push_back(UsbDeviceUevent(dev, "bind"));
}

void Terminal::RemoveEvents(const UsbDevice &dev, std::vector<std::string> &events) {
    if (options_.full_uevent_sequence) {
        const UsbDeviceSpec &s = dev.desc_;
        const ConfigSpec *config = ActiveConfig(s);
        for (const auto &intf : dev.interfaces_) {
            if (intf->node_sysfs.empty()) continue;
            std::string path = intf->node_sysfs.substr(4);
            std::string node = path.substr(path.rfind('/') + 1);
            events.push_back(FormatUevent(
                "remove@" + path,
                {"ACTION=remove", "DEVPATH=" + path, intf->hid ? "SUBSYSTEM=hidraw" : "SUBSYSTEM=usbmisc",
                 Format("MAJOR=%u", major(intf->rdev)), Format("MINOR=%u", minor(intf->rdev)),
                 "DEVNAME=" + (intf->hid ? node : "usb/" + node), "SEQNUM=" + std::to_string(++seqnum_)}));
            if (!intf->hiddev_sysfs.empty()) events.push_back(HiddevEvent(*intf, "remove"));
        }
        for (const char *action : {"unbind", "remove"}) {
            for (const auto &intf : dev.interfaces_) {
                const InterfaceSpec *alt = ActiveAlternate(*config, intf->number);
                if (std::strcmp(action, "unbind") == 0 && DefaultDriver(*alt) == "(none)") continue;
                std::string path = intf->sysfs_dir.substr(4);
                events.push_back(
                    FormatUevent(std::string(action) + "@" + path,
                                 {std::string("ACTION=") + action, "DEVPATH=" + path, "SUBSYSTEM=usb",
                                  "DEVTYPE=usb_interface",
                                  Format("PRODUCT=%x/%x/%x", s.vendor_id, s.product_id, s.revision),
                                  Format("TYPE=%d/%d/%d", s.cls, s.subclass, s.protocol),
                                  Format("INTERFACE=%d/%d/%d", alt->cls, alt->subclass, alt->protocol),
                                  "SEQNUM=" + std::to_string(++seqnum_)}));
            }
        }
        events.push_back(UsbDeviceUevent(dev, "unbind"));
    }
    events.push_back(UsbDeviceUevent(dev, "remove"));
}

std::string Terminal::HiddevEvent(const UsbInterface &intf, const char *action) {
    std::string path = intf.hiddev_sysfs.substr(4);  // without "/sys"
    return FormatUevent(
        std::string(action) + "@" + path,
        {std::string("ACTION=") + action, "DEVPATH=" + path, "SUBSYSTEM=usbmisc",
         Format("MAJOR=%u", major(intf.hiddev_rdev)), Format("MINOR=%u", minor(intf.hiddev_rdev)),
         "DEVNAME=usb/" + path.substr(path.rfind('/') + 1), "SEQNUM=" + std::to_string(++seqnum_)});
}

void Terminal::SendAll(const std::vector<std::string> &events) {
    for (const auto &ev : events) SendUevent(ev);
}

void Terminal::SendUevent(std::string_view raw) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = 0;
    to.nl_groups = 1;
    ssize_t n;
    do {
        n = sendto(uevent_fd_, raw.data(), raw.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail("sending a uevent");
}

void Terminal::HangUp(UsbDevice &dev) {
    for (auto &intf : dev.interfaces_) {
        ClosePty(intf->master_, intf->slave_);
        ClosePty(intf->hiddev_master_, intf->hiddev_slave_);
    }
}

void Terminal::CollectSubtree(const std::shared_ptr<UsbDevice> &dev,
                              std::vector<std::shared_ptr<UsbDevice>> &out) {
    for (auto &weak : dev->children_)
        if (auto child = weak.lock()) CollectSubtree(child, out);
    out.push_back(dev);
}

bool Terminal::Unplug(UsbDevice &device) {
    std::shared_ptr<UsbDevice> dev;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (auto &d : devices_)
            if (d.get() == &device) dev = d;
    }
    return dev ? Unplug(dev) : false;
}

bool Terminal::Unplug(const std::shared_ptr<UsbDevice> &device, const UnplugOptions &how) {
    std::vector<std::shared_ptr<UsbDevice>> subtree;
    std::vector<std::unique_ptr<DeviceModel>> models;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!device || device->state_.load() != UsbDevice::State::Plugged) return false;
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) return false;
        CollectSubtree(device, subtree);
        for (auto &d : subtree) {
            d->state_ = UsbDevice::State::Removing;
            if (auto parent = d->parent_.lock()) {
                auto &slot = parent->children_[static_cast<size_t>(d->desc_.port)];
                if (slot.lock() == d) slot.reset();
            }
            devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
            RemoveSysfs(*d);
            for (auto &intf : d->interfaces_)
                if (intf->model_) models.push_back(std::move(intf->model_));
        }
        WriteListingLocked();
    }
    // Outside the lock: one of these models may be the caller, unplugging in mid-exchange.
    TerminalObserver *observer = observer_;
    for (auto &model : models) {
        if (observer) observer->Detaching(*model);
        model->Stop();
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (how.hang_up_before_uevents) {
        for (auto &d : subtree) HangUp(*d);
        if (how.uevent_delay.count() > 0) std::this_thread::sleep_for(how.uevent_delay);
    }
    if (how.send_uevents) {
        for (auto &d : subtree) {
            std::vector<std::string> events;
            RemoveEvents(*d, events);
            std::string last = std::move(events.back());
            events.pop_back();
            SendAll(events);
            d->remove_sent_at_ = Clock::now();
            SendUevent(last);
        }
    }
    if (!how.hang_up_before_uevents && how.uevent_delay.count() > 0)
        std::this_thread::sleep_for(how.uevent_delay);
    for (auto &d : subtree) {
        HangUp(*d);  // no-op when done before the messages
        d->state_ = UsbDevice::State::Unplugged;
    }
    for (auto &model : models)
        if (model->running_on_this_thread()) retired_.push_back(std::move(model));
    if (observer) observer->Changed();
    return true;
}

void Terminal::AttachModel(UsbDevice &device, int interface_number, std::unique_ptr<DeviceModel> model) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    UsbInterface *intf = device.Interface(interface_number);
    if (!intf || intf->master_fd() < 0)
        throw std::invalid_argument("sim::Terminal::Attach: the interface has no node");
    if (intf->model_) throw std::invalid_argument("sim::Terminal::Attach: the interface already has a model");
    UsbDevice *dev = &device;
    model->SetUnplugHandler([this, dev] { Unplug(*dev); });
    model->SetLine(intf->slave_, intf->hid ? Delivery::ReportPerRead : Delivery::Stream);
    if (TerminalObserver *observer = observer_)
        observer->Attached(*model, &device, interface_number, nullptr);
    model->Start(intf->master_fd(), intf->hid);
    intf->model_ = std::move(model);
}

void Terminal::AttachModel(SerialPeer &peer, std::unique_ptr<DeviceModel> model) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (peer.master_fd() < 0) throw std::invalid_argument("sim::Terminal::Attach: the serial line is gone");
    if (peer.model_) throw std::invalid_argument("sim::Terminal::Attach: the line already has a model");
    for (const auto &p : serials_) {
        if (p.get() != &peer) continue;
        std::weak_ptr<SerialPeer> weak = p;
        model->SetUnplugHandler([this, weak] {
            if (auto gone = weak.lock()) RemoveSerial(gone);
        });
    }
    model->SetLine(peer.slave_, Delivery::Paced);
    if (TerminalObserver *observer = observer_) observer->Attached(*model, nullptr, -1, &peer);
    model->Start(peer.master_fd(), false);
    peer.model_ = std::move(model);
}

std::string Terminal::ListingText() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string out;
    std::vector<std::shared_ptr<UsbDevice>> roots;
    for (const auto &d : devices_)
        if (d->level() == 0) roots.push_back(d);
    std::sort(roots.begin(), roots.end(), [](const auto &a, const auto &b) { return a->bus() < b->bus(); });
    // Depth first in port order, as the kernel walks the tree.
    auto walk = [&](auto &&self, const std::shared_ptr<UsbDevice> &dev, int count) -> void {
        auto parent = dev->parent_.lock();
        out += FormatListingRecord(dev->desc_, dev->level(), parent ? parent->number() : 0, count,
                                   dev->level() == 0);
        int cnt = 0;
        for (const auto &weak : dev->children_)
            if (auto child = weak.lock()) self(self, child, ++cnt);
    };
    for (const auto &root : roots) walk(walk, root, 0);
    return out;
}

void Terminal::WriteListingLocked() {
    WriteListingFiles(ListingText());
}

void Terminal::WriteListingFiles(std::string_view text) {
    for (const auto &path : listing_paths_) {
        // Replaced whole, so a reader never sees half a listing.
        std::string tmp = path.substr(0, path.rfind('/') + 1) + ".devices.new";
        WriteText(tmp, text);
        if (rename(tmp.c_str(), path.c_str()) != 0) Fail("rename " + path);
    }
}

void Terminal::SetListingText(std::string_view text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    WriteListingFiles(text);
}

std::shared_ptr<SerialPeer> Terminal::AddSerial(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (path.rfind("/dev/", 0) != 0)
        throw std::invalid_argument("sim::Terminal::AddSerial: path outside /dev");
    Pty pty = OpenPty(false);
    auto peer = std::make_shared<SerialPeer>();
    peer->path_ = path;
    peer->slave_path_ = pty.slave_path;
    peer->master_ = pty.master;
    peer->slave_ = pty.slave;
    MakeDirs(fs::path(path).parent_path());
    if (symlink(pty.slave_path.c_str(), path.c_str()) != 0) {
        ClosePty(peer->master_, peer->slave_);
        Fail("symlink " + path);
    }
    serials_.push_back(peer);
    return peer;
}

void Terminal::RemoveSerial(const std::shared_ptr<SerialPeer> &peer) {
    std::unique_ptr<DeviceModel> model;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = std::find(serials_.begin(), serials_.end(), peer);
        if (it == serials_.end()) return;
        serials_.erase(it);
        model = std::move(peer->model_);
    }
    TerminalObserver *observer = observer_;
    if (model) {
        if (observer) observer->Detaching(*model);
        model->Stop();
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        unlink(peer->path_.c_str());
        ClosePty(peer->master_, peer->slave_);
        if (model && model->running_on_this_thread()) retired_.push_back(std::move(model));
    }
    if (observer) observer->Changed();
}

std::vector<std::shared_ptr<UsbDevice>> Terminal::Devices() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return devices_;
}

std::vector<std::shared_ptr<SerialPeer>> Terminal::Serials() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return serials_;
}

void Terminal::WriteFile(const std::string &path, std::string_view text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bool ours = false;
    for (const auto &m : mounts_)
        if (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/') ours = true;
    if (!ours)
        throw std::invalid_argument("sim::Terminal::WriteFile: " + path +
                                    " is not on a simulated file system");
    MakeDirs(fs::path(path).parent_path());
    WriteText(path, text);
}

void Terminal::RemoveFile(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void Terminal::MountTmpfs(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    MountTmpfsAt(path, mounts_);
}

int Terminal::AddDummyDevNodes(int n, const std::string &dir) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    MakeDirs(dir);
    bool nodes = Sandbox().can_mknod;
    int made = 0;
    for (int i = 0; i < n; ++i) {
        std::string path = Format("%s/node%05d", dir.c_str(), i);
        // Majors from 200 up with minors below 256 never match a pseudo-terminal's number.
        if (nodes && i < 56 * 256) {
            if (mknod(path.c_str(), S_IFCHR | 0600,
                      makedev(200 + static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256))) == 0) {
                ++made;
                continue;
            }
            nodes = false;  // refused once, refused always: plain files from here on
        }
        WriteText(path, "");
    }
    return made;
}

}  // namespace sim
