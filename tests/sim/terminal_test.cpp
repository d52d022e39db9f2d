// The simulated terminal itself: the listing in the kernel's text, sysfs and "/dev" as the library
// finds its nodes, hot-plug messages, hang-up on unplug, serial peers, no leaks over many cycles.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/io.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"
#include "sim/uevent.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::Terminal;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The first character device under dir with that device number, in directory order, as a search
// of "/dev" by major:minor would find it.
std::string FindNode(const std::string &dir, dev_t rdev) {
    DIR *d = opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            found = FindNode(path, rdev);
        else if (S_ISCHR(st.st_mode) && st.st_rdev == rdev)
            found = path;
        if (!found.empty()) break;
    }
    closedir(d);
    return found;
}

std::string FixtureHead(const std::string &name, const std::string &stop_before) {
    std::string text = ReadFile(std::string(TORVI_FIXTURES_DIR) + "/usb-listings/" + name);
    size_t end = text.find(stop_before);
    return end == std::string::npos ? text : text.substr(0, end);
}

sim::InterfaceSpec Intf(int number, int alt, uint8_t cls, uint8_t sub, uint8_t prot, std::string driver,
                        std::vector<sim::EndpointSpec> eps, bool active = true) {
    sim::InterfaceSpec i;
    i.number = number;
    i.alternate = alt;
    i.cls = cls;
    i.subclass = sub;
    i.protocol = prot;
    i.driver = std::move(driver);
    i.endpoints = std::move(eps);
    i.active = active;
    return i;
}

// The first devices of a real kernel listing, rebuilt from their descriptors, print exactly as the
// kernel printed them: widths, '*' markers, Cnt/Port/Prnt of a two-level tree, alternate settings.
TEST(SimListing, RebuildsARealKernelListingByteForByte) {
    Terminal::Options options;
    options.buses = 0;
    Terminal term(options);

    sim::UsbDeviceSpec root = sim::HubDeviceSpec(16, sim::Speed::High);
    root.vendor_id = 0x1d6b;
    root.product_id = 0x0002;
    root.revision = 0x0608;
    root.manufacturer = "Linux 6.8.0-41-generic xhci-hcd";
    root.product = "xHCI Host Controller";
    root.serial = "0000:00:14.0";
    root.configs[0].max_power_ma = 0;
    root.configs[0].interfaces[0].endpoints[0].max_packet = 4;
    term.PlugRootHub(root);

    sim::UsbDeviceSpec aura;
    aura.port = 1;
    aura.vendor_id = 0x0b05;
    aura.product_id = 0x19af;
    aura.manufacturer = "AsusTek Computer Inc.";
    aura.product = "AURA LED Controller";
    aura.serial = "9876543210";
    sim::ConfigSpec c1;
    c1.max_power_ma = 16;
    c1.interfaces = {Intf(0, 0, 0xff, 0xff, 0xff, "(none)", {}),
                     Intf(2, 0, 3, 0, 0, "usbhid", {{0x82, 3, 32, 4, 'm'}})};
    aura.configs = {c1};
    term.Plug(aura);

    sim::UsbDeviceSpec hub = sim::HubDeviceSpec(4, sim::Speed::High);
    hub.port = 8;
    auto hub_dev = term.Plug(hub);
    ASSERT_EQ(hub_dev->number(), 3);

    sim::UsbDeviceSpec bt;
    bt.parent = 3;
    bt.port = 0;
    bt.number = 5;
    bt.cls = 0xe0;
    bt.subclass = 1;
    bt.protocol = 1;
    bt.vendor_id = 0x0a12;
    bt.product_id = 0x0001;
    bt.revision = 0x8891;
    sim::ConfigSpec c2;
    c2.attributes = 0xc0;
    c2.max_power_ma = 0;
    c2.interfaces = {Intf(0, 0, 0xe0, 1, 1, "btusb",
                          {{0x81, 3, 16, 1, 'm'}, {0x02, 2, 64, 0, 'm'}, {0x82, 2, 64, 0, 'm'}}),
                     Intf(1, 0, 0xe0, 1, 1, "btusb", {{0x03, 1, 0, 1, 'm'}, {0x83, 1, 0, 1, 'm'}})};
    for (int alt = 1, mps = 9; alt <= 5; ++alt, mps = alt == 5 ? 49 : mps + 8)
        c2.interfaces.push_back(
            Intf(1, alt, 0xe0, 1, 1, "btusb", {{0x03, 1, mps, 1, 'm'}, {0x83, 1, mps, 1, 'm'}}, false));
    bt.configs = {c2};
    auto bt_dev = term.Plug(bt);
    EXPECT_EQ(bt_dev->port_path(), "9.1");
    EXPECT_EQ(bt_dev->name(), "1-9.1");

    std::string expected =
        FixtureHead("linux-6.8-xhci-port12-hub-tree-keyboards-iad.txt", "T:  Bus=01 Lev=02 Prnt=03 Port=01");
    // The kernel starts the file with a blank line; the published copy lost it.
    std::string listing = ReadFile("/sys/kernel/debug/usb/devices");
    EXPECT_EQ(listing.substr(0, 1), "\n");
    EXPECT_EQ(listing.substr(1) + "\n", expected);
    EXPECT_EQ(listing, term.ListingText());
}

TEST(SimListing, PlacesAndRawText) {
    struct Case {
        sim::ListingPlace place;
        bool debugfs;
        bool proc;
    };
    for (Case c :
         {Case{sim::ListingPlace::Debugfs, true, false}, Case{sim::ListingPlace::ProcBus, false, true},
          Case{sim::ListingPlace::Both, true, true}, Case{sim::ListingPlace::None, false, false}}) {
        Terminal::Options options;
        options.listing = c.place;
        Terminal term(options);
        EXPECT_EQ(Exists("/sys/kernel/debug/usb/devices"), c.debugfs);
        EXPECT_EQ(Exists("/proc/bus/usb/devices"), c.proc);
        EXPECT_TRUE(Exists("/sys/kernel/debug/usb"));
        std::string raw = "T:  Bus=01 Lev=00\nI:  garbage line without newline";
        term.SetListingText(raw);
        for (const auto &path : term.listing_paths()) EXPECT_EQ(ReadFile(path), raw) << path;
        // The next plug writes the listing of the plugged devices again.
        term.Plug(sim::HidDeviceSpec(0x1234, 0x5678));
        for (const auto &path : term.listing_paths()) EXPECT_EQ(ReadFile(path), term.ListingText());
    }
    EXPECT_FALSE(Exists("/proc/bus/usb"));  // unmounted with its terminal
}

// Each interface node is found as the library finds it: the sysfs directory named after bus, port
// path, configuration and interface, a "dev" file in the driver's subdirectory, then "/dev".
TEST(SimSysfs, DevFilesLeadToTheInterfaceNodes) {
    Terminal term;
    auto hub = term.Plug(sim::HubDeviceSpec(4));
    sim::UsbDeviceSpec hid = sim::HidDeviceSpec(0x1111, 0x2222);
    hid.parent = hub->number();
    hid.port = 0;
    auto behind_hub = term.Plug(hid);
    sim::UsbDeviceSpec printer = sim::PrinterDeviceSpec(0x3333, 0x4444);
    printer.port = 10;
    auto high_port = term.Plug(printer);
    sim::UsbDeviceSpec unbound = sim::HidDeviceSpec(0x5555, 0x6666);
    unbound.port = 2;
    unbound.configs[0].interfaces[0].driver = "(none)";
    auto none = term.Plug(unbound);

    EXPECT_EQ(hub->port_path(), "1");
    EXPECT_EQ(behind_hub->port_path(), "1.1");
    EXPECT_EQ(high_port->port_path(), "11");

    struct Case {
        std::shared_ptr<sim::UsbDevice> dev;
        std::string ifdir;
        std::string pattern;  // what the node's directory looks like below the interface directory
    };
    for (const Case &c :
         {Case{behind_hub, "1-1.1:1.0", "0003:1111:2222."}, Case{high_port, "1-11:1.0", "usbmisc/lp"}}) {
        sim::UsbInterface *intf = c.dev->Interface(0);
        ASSERT_NE(intf, nullptr);
        std::string ifdir = "/sys/bus/usb/devices/" + c.ifdir;
        ASSERT_TRUE(Exists(ifdir)) << ifdir;
        std::string rel = intf->node_sysfs.substr(intf->sysfs_dir.size() + 1);
        EXPECT_EQ(rel.rfind(c.pattern, 0), 0u) << rel;
        std::string dev_text = ReadFile(intf->node_sysfs + "/dev");
        EXPECT_EQ(intf->node_sysfs, intf->sysfs_dir + "/" + rel);
        struct stat st {};
        ASSERT_EQ(stat(intf->node_path.c_str(), &st), 0);
        EXPECT_EQ(dev_text,
                  std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
        EXPECT_EQ(FindNode("/dev", st.st_rdev), intf->node_path);
        // Named as the kernel names the node: "/dev/hidrawN", "/dev/usb/lpN".
        const std::string node = intf->node_sysfs.substr(intf->node_sysfs.rfind('/') + 1);
        EXPECT_EQ(intf->node_path, (intf->hid ? "/dev/" : "/dev/usb/") + node);
    }
    // The pseudo-terminals themselves are out of the walk's way.
    struct stat pts {};
    ASSERT_EQ(lstat("/dev/pts", &pts), 0);
    EXPECT_TRUE(S_ISLNK(pts.st_mode));
    // Two raw HID interfaces of one device get nodes of their own.
    sim::UsbDeviceSpec composite = sim::HidDeviceSpec(0x7777, 0x8888);
    composite.port = 3;
    composite.configs[0].interfaces.push_back(composite.configs[0].interfaces[0]);
    composite.configs[0].interfaces[1].number = 1;
    auto two = term.Plug(composite);
    EXPECT_EQ(two->Interface(0)->node_path, "/dev/hidraw1");
    EXPECT_EQ(two->Interface(1)->node_path, "/dev/hidraw2");
    EXPECT_NE(two->Interface(0)->hiddev_path, two->Interface(1)->hiddev_path);
    EXPECT_EQ(behind_hub->Interface(0)->node_sysfs.substr(behind_hub->Interface(0)->node_sysfs.rfind('/')),
              "/hidraw0");
    // Driver=(none): the interface directory exists, without any node.
    EXPECT_TRUE(Exists("/sys/bus/usb/devices/1-3:1.0"));
    EXPECT_TRUE(none->Interface(0)->node_path.empty());
    EXPECT_EQ(none->Interface(0)->master_fd(), -1);
    EXPECT_NE(term.ListingText().find("Driver=(none)"), std::string::npos);

    // The node is a raw line: no echo, no line editing, 8 data bits.
    int fd = open(behind_hub->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    close(fd);
}

TEST(SimSysfs, PlugRefusesImpossiblePlaces) {
    Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(1, 2);
    desc.parent = 9;
    EXPECT_THROW(term.Plug(desc), std::invalid_argument);
    desc.parent = 0;
    desc.port = 15;  // the root hub has ports 0..14
    EXPECT_THROW(term.Plug(desc), std::invalid_argument);
    desc.port = 0;
    term.Plug(desc);
    EXPECT_THROW(term.Plug(desc), std::invalid_argument);
    desc.port = 1;
    desc.number = 2;
    EXPECT_THROW(term.Plug(desc), std::invalid_argument);
}

TEST(SimUevent, PlugAndUnplugSendTheKernelsMessages) {
    sim::UeventListener listener;
    Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x1234, 0xabcd));
    auto add = listener.NextOf("usb", "usb_device", 2s);
    // The root hub's own message comes first.
    ASSERT_TRUE(add);
    EXPECT_EQ(add->Get("DEVPATH"), "/devices/platform/ci_hdrc.0/usb1");
    add = listener.NextOf("usb", "usb_device", 2s);
    ASSERT_TRUE(add);
    while (add && add->Get("ACTION") != "add") add = listener.NextOf("usb", "usb_device", 2s);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->header, "add@" + dev->devpath());
    EXPECT_EQ(add->Get("DEVPATH"), "/devices/platform/ci_hdrc.0/usb1/1-1");
    EXPECT_EQ(add->Get("BUSNUM"), "001");
    EXPECT_EQ(add->Get("DEVNUM"), "002");
    EXPECT_EQ(add->Get("PRODUCT"), "1234/abcd/100");

    ASSERT_TRUE(term.Unplug(dev));
    EXPECT_FALSE(term.Unplug(dev));
    std::optional<sim::Uevent> remove;
    do remove = listener.NextOf("usb", "usb_device", 2s);
    while (remove && remove->Get("ACTION") != "remove");
    ASSERT_TRUE(remove);
    std::string raw = remove->raw;
    std::string prefix =
        "remove@/devices/platform/ci_hdrc.0/usb1/1-1\0ACTION=remove\0DEVPATH=/devices/platform/ci_hdrc.0/"
        "usb1/1-1\0"
        "SUBSYSTEM=usb\0"s;
    EXPECT_EQ(raw.substr(0, prefix.size()), prefix);
    EXPECT_NE(raw.find("\0BUSNUM=001\0DEVNUM=002\0"s), std::string::npos);
    EXPECT_EQ(raw.back(), '\0');
}

TEST(SimUevent, DeviceFormAndRawMessages) {
    Terminal::Options options;
    options.uevent_form = sim::UeventForm::Device;
    options.full_uevent_sequence = false;
    Terminal term(options);
    sim::UeventListener listener;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(1, 2);
    desc.number = 7;
    auto dev = term.Plug(desc);
    auto add = listener.Next(2s);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->Get("DEVICE"), "/proc/bus/usb/001/007");
    EXPECT_EQ(add->keys.count("BUSNUM"), 0u);
    EXPECT_EQ(add->keys.count("DEVNUM"), 0u);
    EXPECT_FALSE(listener.Next(50ms));  // the short sequence: nothing but the device's message

    std::string foreign = sim::FormatUevent("change@/devices/x", {"ACTION=change", "SUBSYSTEM=tty"});
    term.SendUevent(foreign);
    auto got = listener.Next(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, foreign);
}

// The node of an unplugged device reports a hang-up to whoever has it open, and is gone from
// "/dev", sysfs and the listing.
TEST(SimUnplug, HangsUpTheNodeAndRemovesTheDevice) {
    Terminal term;
    auto hub = term.Plug(sim::HubDeviceSpec(4));
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x1234, 0x0001);
    desc.parent = hub->number();
    auto dev = term.Plug(desc);
    std::string node = dev->Interface(0)->node_path;
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);

    // Unplugging the hub takes the device behind it along.
    ASSERT_TRUE(term.Unplug(hub));
    EXPECT_FALSE(dev->plugged());
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char buf[8];
    EXPECT_LE(read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(write(fd, "x", 1), -1);
    close(fd);

    EXPECT_FALSE(Exists(node));
    EXPECT_FALSE(Exists("/sys/bus/usb/devices/1-1.1:1.0"));
    EXPECT_FALSE(Exists("/sys/bus/usb/devices/1-1"));
    EXPECT_EQ(dev->Interface(0)->master_fd(), -1);
    EXPECT_EQ(term.ListingText().find("Lev=01"), std::string::npos);
    EXPECT_EQ(ReadFile("/sys/kernel/debug/usb/devices"), term.ListingText());
}

// A test may look at the moment between the hang-up and the messages, in either order.
TEST(SimUnplug, OrderOfHangUpAndMessagesCanBeChosen) {
    Terminal::Options options;
    options.full_uevent_sequence = false;
    Terminal term(options);
    for (bool hang_up_first : {true, false}) {
        SCOPED_TRACE(hang_up_first);
        auto dev = term.Plug(sim::HidDeviceSpec(1, 2));
        sim::UeventListener listener;
        int fd = open(dev->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Terminal::UnplugOptions how;
        how.hang_up_before_uevents = hang_up_first;
        how.uevent_delay = 500ms;
        std::thread unplug([&] { term.Unplug(dev, how); });
        pollfd p{fd, POLLIN, 0};
        if (hang_up_first) {
            EXPECT_EQ(poll(&p, 1, 2000), 1);
            EXPECT_TRUE(p.revents & POLLHUP);
            EXPECT_EQ(dev->remove_sent_at(), sim::Clock::time_point{});
            EXPECT_TRUE(listener.Next(5s));
        } else {
            EXPECT_TRUE(listener.Next(5s));
            EXPECT_EQ(poll(&p, 1, 0), 0);
        }
        unplug.join();
        EXPECT_NE(dev->remove_sent_at(), sim::Clock::time_point{});
        EXPECT_EQ(poll(&p, 1, 0), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        close(fd);
    }
}

TEST(SimSerial, PeerCarriesBytesAndShowsTheLineSettings) {
    Terminal term;
    auto peer = term.AddSerial("/dev/ttyS1");
    int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, B19200);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
    t.c_iflag |= INPCK | IXON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

    termios seen = peer->Termios();
    EXPECT_EQ(cfgetispeed(&seen), static_cast<speed_t>(B19200));
    EXPECT_EQ(seen.c_cflag & (PARODD | CSTOPB | CRTSCTS), static_cast<tcflag_t>(PARODD | CSTOPB | CRTSCTS));
    EXPECT_EQ(seen.c_iflag & (INPCK | IXON), static_cast<tcflag_t>(INPCK | IXON));
    // A pseudo-terminal keeps 8 data bits and no parity generation whatever its opener asks for.
    EXPECT_EQ(seen.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));

    ASSERT_EQ(write(fd, "ping", 4), 4);
    EXPECT_EQ(sim::ReadExactly(peer->master_fd(), 4, 1s), (sim::Bytes{'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(sim::WriteAll(peer->master_fd(), {'o', 'k'}));
    EXPECT_EQ(sim::ReadExactly(fd, 2, 1s), (sim::Bytes{'o', 'k'}));

    // A second peer under a subdirectory path, and removal.
    auto usb = term.AddSerial("/dev/serial/ttyUSB0");
    EXPECT_NE(usb->slave_path(), peer->slave_path());
    term.RemoveSerial(peer);
    EXPECT_FALSE(Exists("/dev/ttyS1"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    close(fd);
}

TEST(SimFiles, OneTerminalAtATime) {
    Terminal term;
    EXPECT_THROW(Terminal second, std::logic_error);
    EXPECT_TRUE(Exists("/sys/bus/usb/devices/usb1"));  // the first one's file systems are intact
}

TEST(SimFiles, WriteFileOnlyOnSimulatedFileSystems) {
    Terminal term;
    term.WriteFile("/sys/class/power_supply/battery/capacity", "87\n");
    EXPECT_EQ(ReadFile("/sys/class/power_supply/battery/capacity"), "87\n");
    EXPECT_THROW(term.WriteFile("/etc/torvi-sim-must-not-exist", "x"), std::invalid_argument);
    term.MountTmpfs("/etc");
    term.WriteFile("/etc/macno", "00:11:22:33:44:55\n");
    EXPECT_EQ(ReadFile("/etc/macno"), "00:11:22:33:44:55\n");
}

TEST(SimFiles, DummyDevNodes) {
    Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(1, 2));
    int made = term.AddDummyDevNodes(600);
    DIR *d = opendir("/dev/sim");
    ASSERT_NE(d, nullptr);
    int count = 0;
    while (dirent *e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(count, 600);
    if (sim::Sandbox().can_mknod) {
        EXPECT_EQ(made, 600);
    }
    // None of them shadows an interface node.
    struct stat st {};
    ASSERT_EQ(stat(dev->Interface(0)->node_path.c_str(), &st), 0);
    EXPECT_EQ(FindNode("/dev", st.st_rdev), dev->Interface(0)->node_path);
}

// Terminals one after another in one process, and plug/unplug cycles, leave no descriptor behind.
TEST(SimLeaks, NoDescriptorOrThreadLeftAfterCycles) {
    int fds = sim::CountOpenFds();
    int threads = -1;
    for (int round = 0; round < 3; ++round) {
        // Counted after a first round: the thread sanitizer's runtime starts a thread of its own
        // once the process starts its first thread.
        if (round == 1) threads = sim::CountThreads();
        Terminal term;
        auto serial = term.AddSerial("/dev/ttyS0");
        for (int i = 0; i < 50; ++i) {
            auto dev = term.Plug(sim::HidDeviceSpec(0x1234, 0x0001));
            auto &model = term.Attach<sim::EchoModel>(*dev, 0);
            int fd = open(dev->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "\x50\x01", 2), 2);
            ASSERT_TRUE(model.WaitForRequests(1, 2s));
            EXPECT_EQ(sim::ReadExactly(fd, 2, 2s), (sim::Bytes{0x50, 0x01}));
            ASSERT_TRUE(term.Unplug(dev));
            close(fd);
        }
    }
    EXPECT_EQ(sim::CountOpenFds(), fds);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s));
}

}  // namespace
