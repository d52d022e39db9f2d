// The simulated terminal: fake content on the fixed paths the library reads (USB listing, sysfs,
// "/dev"), USB devices whose interface nodes are pseudo-terminals, serial peers, and hot-plug
// messages on the private network namespace's event group.
//
// Requires the sandbox (EnterSandbox(), done by the tests' main before any thread starts). One
// Terminal at a time per process: its constructor mounts fresh file systems over "/sys" and "/dev"
// (and "/proc/bus" when asked), its destructor unplugs everything and unmounts them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sim/io.h"
#include "sim/model.h"
#include "sim/observer.h"
#include "sim/usb.h"

namespace sim {

// Where the kernel's USB device listing appears.
enum class ListingPlace {
    Debugfs,  // "/sys/kernel/debug/usb/devices"
    ProcBus,  // "/proc/bus/usb/devices" (a tmpfs covers "/proc/bus")
    Both,     // both files, same text
    None,     // neither file exists
};

// How a USB device event names the device.
enum class UeventForm {
    Busnum,  // BUSNUM=001, DEVNUM=005 and DEVPATH (current kernels)
    Device,  // DEVICE=/proc/bus/usb/001/005 only (old kernels), no BUSNUM/DEVNUM
};

class SerialPeer {
  public:
    const std::string &path() const { return path_; }              // "/dev/ttyS1"
    const std::string &slave_path() const { return slave_path_; }  // "/dev/pts/N"
    int master_fd() const { return master_.load(); }
    // The line settings of the port as its opener left them (read through the master side).
    termios Termios() const;
    // Sets the port's settings, as a port would have them before anyone opens it.
    bool SetTermios(const termios &settings);
    bool present() const { return master_.load() >= 0; }
    // Sends bytes as the line delivers them at the speed its opener set: a few bytes per read, each
    // piece after the opener read the one before (see sim::Pacing). Returns once all went out.
    bool WritePaced(const Bytes &bytes, const Pacing &pacing = {}) const;
    // Whether the opener has read everything sent so far.
    bool InputDrained() const;

  private:
    friend class Terminal;
    std::string path_;
    std::string slave_path_;
    std::atomic<int> master_{-1};
    int slave_ = -1;
    std::unique_ptr<DeviceModel> model_;
};

class Terminal {
  public:
    struct Options {
        ListingPlace listing = ListingPlace::Debugfs;
        UeventForm uevent_form = UeventForm::Busnum;
        // Send the kernel's whole sequence (device, interface, node, bind/unbind messages) rather than
        // the USB device's add/remove message alone.
        bool full_uevent_sequence = true;
        // Root hubs of buses 1.. created at once; others appear with their first device, or through
        // PlugRootHub.
        int buses = 1;
        int root_hub_ports = 15;
        // A device plugged into a taken port goes to the next free port of its hub instead of being
        // refused (torvi-sim: every preset plugs into port 0 and gets a port of its own).
        bool next_free_port = false;
        // How long after a plug the interface nodes' sysfs "dev" files appear: on the board the
        // device is listed at enumeration and its node follows once the driver has bound.
        std::chrono::milliseconds node_delay{0};
    };

    Terminal();
    explicit Terminal(Options options);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Plugs a device in: listing, sysfs, one raw-mode pseudo-terminal per interface node, "add"
    // messages. Throws std::invalid_argument for an impossible place (unknown parent, taken port or
    // device number) and std::runtime_error when the system refuses.
    std::shared_ptr<UsbDevice> Plug(const UsbDeviceSpec &desc);
    struct UnplugOptions {
        // The kernel hangs the nodes up (closes their masters here) before it sends the messages;
        // false does it the other way round.
        bool hang_up_before_uevents = true;
        bool send_uevents = true;  // false: the test sends them itself (UsbDeviceUevent, SendUevent)
        // Pause between the first step and the second, to look at a channel in between.
        std::chrono::milliseconds uevent_delay{0};
    };
    // Unplugs a device and everything behind it: stops its models, takes it out of the listing and
    // sysfs, hangs up its nodes and sends the "remove" messages (children first). False when it was
    // not plugged. Safe to call from a model's own thread (the Unplug fault does).
    bool Unplug(const std::shared_ptr<UsbDevice> &device, const UnplugOptions &how);
    bool Unplug(const std::shared_ptr<UsbDevice> &device) { return Unplug(device, UnplugOptions{}); }
    bool Unplug(UsbDevice &device);
    // The USB device message the kernel sends for `action` ("add", "remove", "bind", "unbind"), in
    // the terminal's UeventForm, for tests that send it themselves through SendUevent.
    std::string UsbDeviceUevent(const UsbDevice &device, const char *action);
    // The root hub of a bus (created when missing).
    std::shared_ptr<UsbDevice> RootHub(int bus);
    // Plugs a root hub of one's own (device number 1, level 0) on a bus that has none yet (see
    // Options::buses).
    std::shared_ptr<UsbDevice> PlugRootHub(UsbDeviceSpec desc);
    std::shared_ptr<UsbDevice> Find(int bus, int number) const;

    // Runs a model on the master side of a device's interface node (the terminal owns it).
    template <class Model, class... Args>
    Model &Attach(UsbDevice &device, int interface_number, Args &&...args) {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        Model &ref = *model;
        AttachModel(device, interface_number, std::move(model));
        return ref;
    }
    template <class Model, class... Args>
    Model &Attach(SerialPeer &peer, Args &&...args) {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        Model &ref = *model;
        AttachModel(peer, std::move(model));
        return ref;
    }
    void AttachModel(UsbDevice &device, int interface_number, std::unique_ptr<DeviceModel> model);
    void AttachModel(SerialPeer &peer, std::unique_ptr<DeviceModel> model);

    // Writes the listing text as it is (real or malformed listings); the next plug or unplug writes
    // the listing of the plugged devices again.
    void SetListingText(std::string_view text);
    std::string ListingText() const;  // the listing of the plugged devices in the kernel's format
    const std::vector<std::string> &listing_paths() const { return listing_paths_; }

    // A serial line at `path` ("/dev/ttyS1", "/dev/ttyUSB0"): a symlink to the slave of a new
    // pseudo-terminal; the test or a model works on the master side.
    std::shared_ptr<SerialPeer> AddSerial(const std::string &path);
    // Hangs the line up and removes its path.
    void RemoveSerial(const std::shared_ptr<SerialPeer> &peer);

    // Sends raw bytes to event group 1, e.g. FormatUevent(...) of a foreign or malformed message.
    void SendUevent(std::string_view raw);

    // Writes a file at a fixed path, making the parent directories (the path must lie on a file
    // system the terminal mounted: "/sys", "/dev", "/proc/bus" or one from MountTmpfs).
    void WriteFile(const std::string &path, std::string_view text);
    void RemoveFile(const std::string &path);
    // Mounts an empty tmpfs at `path` (made if missing) for the life of the terminal.
    void MountTmpfs(const std::string &path);
    // Keeps an object (a device that plugs and unplugs itself, for one) for the life of the
    // terminal; kept objects are destroyed first when the terminal goes, newest first.
    void Keep(std::shared_ptr<void> object);
    // Makes n nodes in `dir` (created): character devices of majors 200 and up when the system lets
    // the process make them, plain files otherwise. Returns how many are device nodes.
    int AddDummyDevNodes(int n, const std::string &dir = "/dev/sim");

    const Options &options() const { return options_; }

    // The plugged devices (root hubs included) and the serial lines, for a viewer.
    std::vector<std::shared_ptr<UsbDevice>> Devices() const;
    std::vector<std::shared_ptr<SerialPeer>> Serials() const;
    // Tells `observer` of every model attached and detached and of every change of the bus; null
    // ends it. The observer must outlive the terminal or be taken off before it goes.
    void SetObserver(TerminalObserver *observer) { observer_ = observer; }

  private:
    void MountAll();
    void UnmountAll();
    std::shared_ptr<UsbDevice> PlugLocked(const UsbDeviceSpec &desc, std::vector<std::string> &events);
    void CollectSubtree(const std::shared_ptr<UsbDevice> &device,
                        std::vector<std::shared_ptr<UsbDevice>> &out);
    void BuildSysfs(UsbDevice &device);
    void RemoveSysfs(UsbDevice &device);
    void RemoveNodes(UsbDevice &device);
    void PlaceHiddev(const UsbDevice &device, UsbInterface &intf, const std::string &hid_dir, bool first);
    std::string HiddevEvent(const UsbInterface &intf, const char *action);
    void AddEvents(const UsbDevice &device, std::vector<std::string> &events);
    void RemoveEvents(const UsbDevice &device, std::vector<std::string> &events);
    void WriteListingLocked();
    void WriteListingFiles(std::string_view text);
    void SendAll(const std::vector<std::string> &events);
    void HangUp(UsbDevice &device);

    Options options_;
    mutable std::recursive_mutex lock_;
    std::vector<std::string> mounts_;  // in mount order
    std::vector<std::string> listing_paths_;
    std::vector<std::shared_ptr<UsbDevice>> devices_;  // plugged, root hubs included
    std::vector<std::shared_ptr<SerialPeer>> serials_;
    std::vector<std::shared_ptr<void>> kept_;
    std::vector<std::thread> delayed_nodes_;             // writers of "dev" files (Options::node_delay)
    std::vector<std::unique_ptr<DeviceModel>> retired_;  // stopped from their own thread, joined later
    int uevent_fd_ = -1;
    unsigned seqnum_ = 1000;
    int hid_counter_ = 0;
    unsigned hiddev_turn_ = 0;  // Hiddev::Auto puts the node before and after the raw one by turns
    static constexpr int kMaxDeviceNumber = 127;  // a bus numbers its devices 1 to 127
    std::map<int, int> next_number_;              // per bus: where the next search for a number starts
    int hidraw_counter_ = 0;
    int lp_counter_ = 0;
    std::atomic<TerminalObserver *> observer_{nullptr};
};

}  // namespace sim
