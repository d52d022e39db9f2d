// The USB device listing on the simulated terminal: the tree built from the kernel's text, node
// look-up through sysfs and "/dev", every structural message, and the real listings in the fixtures
// read the same as an independent reading of their text.
// Directory entries and file status with 64-bit inode numbers on the 32-bit target too: readdir
// would otherwise stop at the first entry whose inode number does not fit in 32 bits.
#define _FILE_OFFSET_BITS 64

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The error messages logged since the last look, without their trailing " line:N" (tests name the
// function, not the line). With a tag, every line must carry it.
std::vector<std::string> Messages(const std::string &tag = "") {
    // Takes each logged line apart as tag, text and line number: "usbview: device null! in
    // func:AddBandwidth line:12" gives "device null! in func:AddBandwidth". Looking also empties
    // the log, so two calls in a row do not return the same messages.
    std::vector<std::string> out;
    for (const std::string &line : torvi_test::take_errors()) {
        // The first ": " ends the tag. Without one, substr takes the whole line as the tag, so a
        // tag check fails on it, and the text stays uncut.
        const std::size_t colon = line.find(": ");
        if (!tag.empty()) {
            EXPECT_EQ(line.substr(0, colon), tag) << line;
        }
        std::string text = colon == std::string::npos ? line : line.substr(colon + 2);
        // Searched from the end, because only the last " line:" is the suffix; the message could
        // hold the same words.
        const std::size_t at = text.rfind(" line:");
        out.push_back(at == std::string::npos ? text : text.substr(0, at));
    }
    return out;
}

// Drops what earlier steps logged, so that the next Messages() reports only on what follows.
void ClearLog() {
    (void)torvi_test::take_errors();
}

// Frees the whole list from its head. Pointers to single devices, their configs or interfaces are
// borrowed from it and end with the Devices that holds them.
struct DevicesDeleter {
    void operator()(usb_device *list) const { free_usb_devices(list); }
};
using Devices = std::unique_ptr<usb_device, DevicesDeleter>;

// The log is cleared between setting the text and reading it, so that Messages() afterwards covers
// this one parse. The result is null when no device was read.
Devices Parse(sim::Terminal &term, const std::string &text) {
    term.SetListingText(text);
    ClearLog();
    return Devices(get_usb_devices());
}

// Follows the next links, which run flat through all devices in the order of the text. The parent
// and child links form a separate tree over the same devices.
std::vector<const usb_device *> AsVector(const usb_device *list) {
    std::vector<const usb_device *> out;
    for (; list != nullptr; list = list->next) out.push_back(list);
    return out;
}

// Both numbers are compared, since device numbers repeat from one bus to another. Gives null when
// the device is absent.
const usb_device *FindDevice(const usb_device *list, int bus, int number) {
    for (; list != nullptr; list = list->next)
        if (list->bus == bus && list->number == number) return list;
    return nullptr;
}

// Makes a null string comparable and printable. It also keeps null apart from an empty string,
// which constructing std::string from the pointer could not do.
std::string Str(const char *text) {
    return text == nullptr ? "<null>" : text;
}

// A file that cannot be opened gives an empty string. The caller notices because it requires at
// least one T: line.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Three T: lines in all: a root hub, a reader behind it, and a bare entry on another bus with
// number -1 and no further lines. Between them they hold one- and two-endpoint interfaces, a
// missing serial number and a missing B: line.
constexpr const char *kTwoDevices =
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
    "B:  Alloc= 12/800 us ( 2%), #Int=  1, #Iso=  3\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev= 5.10\n"
    "S:  Manufacturer=Linux 5.10 ehci_hcd\n"
    "S:  Product=EHCI Host Controller\n"
    "S:  SerialNumber=fc800000.usb\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=(none)\n"
    "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=1.5  MxCh= 0\n"
    "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
    "P:  Vendor=04b4 ProdID=bca1 Rev= 3.10\n"
    "S:  Manufacturer=Guest \n"
    "S:  Product=Barcode Reader\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=03(HID  ) Sub=01 Prot=01 Driver=(none)\n"
    "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n"
    "E:  Ad=02(O) Atr=03(Int.) MxPS=   8 Ivl=10ms\n"
    "\n"
    "T:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#= -1 Spd=12   MxCh= 0\n";

TEST(UsbListing, FieldsParentsAndChildSlots) {
    sim::Terminal term;
    Devices list = Parse(term, kTwoDevices);
    std::vector<const usb_device *> devices = AsVector(list.get());
    ASSERT_EQ(devices.size(), 3u);
    // The text is well formed, and the bare third entry counts as such too: neither its number -1
    // nor its missing lines are reported.
    EXPECT_THAT(Messages(), IsEmpty());

    const usb_device *root = devices[0];
    const usb_device *reader = devices[1];
    EXPECT_EQ(root->bus, 1);
    EXPECT_EQ(root->level, 0);
    EXPECT_EQ(root->number, 1);
    EXPECT_EQ(root->speed, 480);
    EXPECT_EQ(root->max_children, 2);
    EXPECT_EQ(root->parent, nullptr);
    // "MxCh= 2" gives the hub two child slots. The reader takes the first and the other stays
    // null.
    EXPECT_EQ(root->children[0], reader);
    EXPECT_EQ(root->children[1], nullptr);
    ASSERT_NE(root->bandwidth, nullptr);
    EXPECT_EQ(root->bandwidth->allocated, 12);
    EXPECT_EQ(root->bandwidth->total, 800);
    EXPECT_EQ(root->bandwidth->interrupt_requests, 1);
    EXPECT_EQ(root->bandwidth->isochronous_requests, 3);
    EXPECT_EQ(Str(root->version), "2.00");
    EXPECT_EQ(root->class_code, 9);
    EXPECT_EQ(root->protocol, 1);
    EXPECT_EQ(root->max_packet, 64);
    // Vendor, product, class, attributes and endpoint address are read as hexadecimal; counts,
    // speeds and packet sizes are decimal.
    EXPECT_EQ(root->vendor_id, 0x1d6b);
    EXPECT_EQ(root->product_id, 0x0002);
    EXPECT_EQ(Str(root->revision), "5.10");
    EXPECT_EQ(Str(root->manufacturer), "Linux 5.10 ehci_hcd");
    EXPECT_EQ(Str(root->product), "EHCI Host Controller");
    EXPECT_EQ(Str(root->serial), "fc800000.usb");
    ASSERT_EQ(root->config_count, 1);
    const usb_config *hub_config = root->configs[0];
    EXPECT_EQ(hub_config->number, 1);
    EXPECT_EQ(hub_config->attributes, 0xe0);
    EXPECT_EQ(hub_config->max_power, 0);

    EXPECT_EQ(reader->parent, root);
    EXPECT_EQ(reader->level, 1);
    EXPECT_EQ(reader->port, 0);
    EXPECT_EQ(reader->count, 1);
    EXPECT_EQ(reader->speed, 1);  // "1.5"
    EXPECT_EQ(reader->bandwidth, nullptr);
    EXPECT_EQ(Str(reader->manufacturer), "Guest ");  // the rest of the line, trailing blank kept
    EXPECT_EQ(reader->serial, nullptr);
    const usb_config *config = reader->configs[0];
    // The number ends at the first character that is not a digit, so "100mA" reads as 100.
    EXPECT_EQ(config->max_power, 100);
    ASSERT_EQ(config->interface_count, 1);
    const usb_interface *hid = config->interfaces[0];
    EXPECT_EQ(Str(hid->driver), "(none)");
    // The name "(none)" is kept as the driver string, but it means unbound, and so no node is
    // looked up.
    EXPECT_EQ(hid->bound, 0);
    EXPECT_EQ(hid->node, nullptr);
    EXPECT_EQ(hid->class_code, 3);
    EXPECT_EQ(hid->subclass, 1);
    EXPECT_EQ(hid->protocol, 1);
    ASSERT_EQ(hid->endpoint_count, 2);
    // The "(I)" mark gives 0x80, which agrees with the top bit of address 0x81. The "(O)" mark of
    // the second endpoint gives 0.
    EXPECT_EQ(hid->endpoints[0]->direction, 0x80);
    EXPECT_EQ(hid->endpoints[0]->address, 0x81);
    EXPECT_EQ(hid->endpoints[0]->attributes, 3);
    EXPECT_EQ(hid->endpoints[0]->max_packet, 8);
    EXPECT_EQ(hid->endpoints[0]->interval, 10);
    EXPECT_EQ(hid->endpoints[1]->direction, 0);
    EXPECT_EQ(hid->endpoints[1]->address, 0x02);

    EXPECT_EQ(devices[2]->bus, 2);
    EXPECT_EQ(devices[2]->number, 0);  // "Dev#= -1"
    // "MxCh= 0" leaves no child array, and without a D: line there is no config array either. Code
    // walking the tree has to go by the counts before it indexes.
    EXPECT_EQ(devices[2]->children, nullptr);
    EXPECT_EQ(devices[2]->configs, nullptr);
}

// Slots are filled in order and the lines beyond them are dropped silently: alternate settings
// beyond "#Ifs=", and endpoints beyond "#EPs=" (those of a dropped I: line go to the interface
// before it while it has room).
TEST(UsbListing, SlotLimits) {
    // "#Ifs= 1" leaves no slot for the alternate setting 1. Its two E: lines then fall to setting
    // 0, which has one of its two places free: 82 takes it and 83 is dropped.
    sim::Terminal term;
    Devices list = Parse(term,
                         "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12   MxCh= 0\n"
                         "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
                         "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n"
                         "I:* If#= 0 Alt= 0 #EPs= 2 Cls=03(HID  ) Sub=00 Prot=00 Driver=(none)\n"
                         "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n"
                         "I:  If#= 0 Alt= 1 #EPs= 2 Cls=03(HID  ) Sub=00 Prot=00 Driver=(none)\n"
                         "E:  Ad=82(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n"
                         "E:  Ad=83(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n");
    ASSERT_NE(list, nullptr);
    const usb_config *config = list->configs[0];
    ASSERT_EQ(config->interface_count, 1);
    const usb_interface *interface = config->interfaces[0];
    EXPECT_EQ(interface->alternate, 0);
    EXPECT_EQ(interface->endpoints[0]->address, 0x81);
    // In the text this endpoint belongs to the dropped alternate setting.
    EXPECT_EQ(interface->endpoints[1]->address, 0x82);
    EXPECT_THAT(Messages(), IsEmpty());
}

// Each structural fault logs its message under the handler that met it and the line is ignored.
TEST(UsbListing, StructuralMessages) {
    // The building blocks of the cases. The root hub has one child slot, which dev2 fills and dev3
    // then overruns. The digit after d, c and i is the number of configs, interfaces or endpoints
    // the line announces, so the 0 variants leave the next level without slots.
    const std::string root = "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n";
    const std::string dev2 = "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n";
    const std::string dev3 = "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12   MxCh= 0\n";
    const std::string d1 = "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n";
    const std::string d0 = "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  0\n";
    const std::string c1 = "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n";
    const std::string c0 = "C:* #Ifs= 0 Cfg#= 1 Atr=a0 MxPwr=100mA\n";
    const std::string i1 = "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=00 Prot=00 Driver=(none)\n";
    const std::string i0 = "I:* If#= 0 Alt= 0 #EPs= 0 Cls=03(HID  ) Sub=00 Prot=00 Driver=(none)\n";
    const std::string e = "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // The rows go from lines without any device, through parents and lines given twice, to
    // configs, interfaces and endpoints. At each level they tell apart an announced count of zero
    // ("has no"), slots still empty ("none of ... init") and slots used up ("too many").
    const std::vector<Case> cases = {
        {"B:  Alloc=  0/900 us ( 0%), #Int=  0, #Iso=  0\n", "device null! in func:AddBandwidth"},
        {d1, "device null! in func:AddDeviceInformation"},
        {"P:  Vendor=1d6b ProdID=0002 Rev= 5.10\n", "device null! in func:AddMoreDeviceInformation"},
        {"S:  Product=x\n", "device null! in func:AddDeviceString"},
        {c1, "device null! in func:AddConfig"},
        {i1, "device null! in func:AddInterface"},
        {e, "device null! in func:AddEndpoint"},
        {root + "T:  Bus=01 Lev=01 Prnt=05 Port=00 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n",
         "can't find parent(01:05)! in func:AddDevice"},
        {"T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 0\n" + dev2,
         "parent(01:01) has no child! in func:AddDevice"},
        {root + dev2 + dev3, "parrent(01:01) has too much child! in func:AddDevice"},
        {root + "B:  Alloc=  0/900 us ( 0%)\nB:  Alloc=  0/900 us ( 0%)\n",
         "device(01:01) already had bandwidth! in func:AddBandwidth"},
        {root + d1 + d1, "device(01:01) already had version! in func:AddDeviceInformation"},
        {root + "P:  Vendor=1 ProdID=2 Rev= 1.00\nP:  Vendor=1 ProdID=2 Rev= 1.00\n",
         "device(01:01) already had bcdDevice! in func:AddMoreDeviceInformation"},
        {root + "S:  Manufacturer=a\nS:  Manufacturer=b\n",
         "device(01:01) already had manufacturer! in func:AddDeviceString"},
        {root + "S:  Product=a\nS:  Product=b\n",
         "device(01:01) already had product! in func:AddDeviceString"},
        {root + "S:  SerialNumber=a\nS:  SerialNumber=b\n",
         "device(01:01) already had serial number! in func:AddDeviceString"},
        {root + d0 + c1, "device(01:01) has no config in func:AddConfig"},
        {root + d0 + i1, "device(01:01) has no config in func:AddInterface"},
        {root + d0 + e, "device(01:01) has no config in func:AddEndpoint"},
        {root + d1 + c1 + c1, "device(01:01) has too many configs! in func:AddConfig"},
        {root + d1 + i1, "none of device(01:01) configs init! in func:AddInterface"},
        {root + d1 + e, "none of device(01:01) configs init! in func:AddEndpoint"},
        {root + d1 + c0 + i1, "config(01:01-1) has no interface! in func:AddInterface"},
        {root + d1 + c0 + e, "config(01:01-1) has no interface! in func:AddEndpoint"},
        {root + d1 + c1 + e, "none of config(01:01-1) interfaces init! in func:AddEndpoint"},
        {root + d1 + c1 + i0 + e, "interface(01:01-1.0) has no endpoint! in func:AddEndpoint"},
        {root + d1 + c1 + i1 + "E:  Ad=81 Atr=03(Int.) MxPS=   8 Ivl=10ms\n",
         "we don't know which type of endpoint it is![E:  Ad=81 Atr=03(Int.) MxPS=   8 Ivl=10ms] in "
         "func:AddEndpoint"},
        // A bound interface of a device whose parent is missing: its port path cannot be built.
        {"T:  Bus=01 Lev=02 Prnt=07 Port=00 Cnt=01 Dev#=  9 Spd=12   MxCh= 0\n" + d1 + c1 +
             "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=00 Prot=00 Driver=usbhid\n",
         "[1:9-1.0] break off when finding parent! in func:usb_get_device_number"},
    };
    sim::Terminal term;
    for (const Case &c : cases) {
        Devices list = Parse(term, c.text);
        // The tag check covers each message of the parse, not only the last one compared below.
        std::vector<std::string> messages = Messages("usbview");
        // The last message is the one the case is about; a missing parent is also reported on its T: line.
        ASSERT_FALSE(messages.empty()) << c.text;
        EXPECT_EQ(messages.back(), c.message) << c.text;
    }
    // The ignored lines leave nothing behind: the second Product= keeps the first.
    Devices list = Parse(term, root + "S:  Product=a\nS:  Product=b\n");
    // The first value wins: the second line is reported and does not overwrite it.
    EXPECT_EQ(Str(list->product), "a");
    Devices parent_full = Parse(term, root + dev2 + dev3);
    ASSERT_EQ(AsVector(parent_full.get()).size(), 3u);
    // The only slot still holds device 2. Device 3 is in the list and knows its parent, but the
    // parent does not lead back to it.
    EXPECT_EQ(parent_full->children[0]->number, 2);
    EXPECT_EQ(parent_full->next->next->parent, parent_full.get());  // linked to its parent all the same
}

TEST(UsbListing, OpenFailureIsLogged) {
    sim::Terminal term;
    Devices first = Parse(term, kTwoDevices);  // the listing file is chosen now, once for the process
    ASSERT_NE(first, nullptr);
    // The path was chosen by the first reading, so the next call fails on this file instead of
    // turning to another place.
    term.RemoveFile("/sys/kernel/debug/usb/devices");
    ClearLog();
    EXPECT_EQ(get_usb_devices(), nullptr);
    EXPECT_THAT(Messages(),
                ElementsAre("open /sys/kernel/debug/usb/devices failed!No such file or directory in "
                            "func:sysfs_read_usb_devices"));
}

// The node of every bound interface is found through its sysfs directory (named after the bus, the
// port path, the configuration and the interface) and the first node in "/dev" with its numbers.
TEST(UsbListing, NodesThroughSysfsAndDev) {
    // Port numbers in the description count from 0 and those in sysfs names from 1, so port 10
    // becomes "1-11". The devices cover two-digit ports, a two-digit bus, and one and two hubs in
    // between, where a wrong join or a one-digit format would lead to another directory.
    sim::Terminal term;
    auto first_port = term.Plug(sim::HidDeviceSpec(0x1001, 1));  // 1-1
    sim::UsbDeviceSpec printer = sim::PrinterDeviceSpec(0x1002, 2);
    printer.port = 10;  // 1-11, a printer node through "usbmisc"
    auto high_port = term.Plug(printer);
    sim::UsbDeviceSpec hub_spec = sim::HubDeviceSpec(4);
    hub_spec.port = 3;
    auto hub = term.Plug(hub_spec);  // 1-4
    sim::UsbDeviceSpec behind = sim::HidDeviceSpec(0x1003, 3);
    // A device hangs behind a hub by the hub's number, so the hub must be plugged first.
    behind.parent = hub->number();
    behind.port = 0;
    auto level2 = term.Plug(behind);  // 1-4.1
    sim::UsbDeviceSpec hub2_spec = sim::HubDeviceSpec(12);
    hub2_spec.parent = hub->number();
    hub2_spec.port = 2;
    auto hub2 = term.Plug(hub2_spec);  // 1-4.3
    sim::UsbDeviceSpec deep = sim::PrinterDeviceSpec(0x1004, 4);
    deep.parent = hub2->number();
    deep.port = 11;
    auto level3 = term.Plug(deep);  // 1-4.3.12
    sim::UsbDeviceSpec other_bus = sim::HidDeviceSpec(0x1005, 5);
    other_bus.bus = 12;
    auto bus12 = term.Plug(other_bus);  // 12-1

    // Checks the simulated paths first, so that a wrong node further down points at the listing
    // code and not at the setup.
    ASSERT_EQ(level2->port_path(), "4.1");
    ASSERT_EQ(level3->port_path(), "4.3.12");
    ClearLog();
    Devices list(get_usb_devices());
    EXPECT_THAT(Messages(), IsEmpty());
    for (const auto &plugged : {first_port, high_port, level2, level3, bus12}) {
        const usb_device *device = FindDevice(list.get(), plugged->bus(), plugged->number());
        ASSERT_NE(device, nullptr) << plugged->name();
        const usb_interface *interface = device->configs[0]->interfaces[0];
        EXPECT_EQ(interface->bound, 1);
        // The simulator knows which node it made for the interface, and the look-up has to arrive
        // at that same path.
        EXPECT_EQ(Str(interface->node), plugged->Interface(0)->node_path) << plugged->name();
    }
    const usb_device *deep_device = FindDevice(list.get(), 1, level3->number());
    EXPECT_EQ(deep_device->level, 3);
    // Three steps up from level 3, over both hubs, end at the root hub of the bus.
    EXPECT_EQ(deep_device->parent->parent->parent->level, 0);
    // The parent must be found on the device's own bus, as each bus has a root hub.
    EXPECT_EQ(FindDevice(list.get(), 12, bus12->number())->parent->bus, 12);
    // A hub interface has a driver but no node.
    const usb_device *hub_device = FindDevice(list.get(), 1, hub->number());
    EXPECT_EQ(hub_device->configs[0]->interfaces[0]->bound, 1);
    EXPECT_EQ(hub_device->configs[0]->interfaces[0]->node, nullptr);
}

// "Driver=(none)" means no look-up at all, even where sysfs would lead to a node; an unreadable
// "dev" file leaves the node null.
TEST(UsbListing, UnboundAndUnparsableNodes) {
    sim::Terminal term;
    auto dev = term.Plug(sim::HidDeviceSpec(0x2001, 1));
    // Starts from the simulator's own text, so the sysfs entries and the node of the plugged
    // device really exist. Only the driver name is changed.
    std::string text = term.ListingText();
    std::size_t at = text.find("Driver=usbhid");
    ASSERT_NE(at, std::string::npos);
    // Both driver texts are 13 characters long, so the rest of the line keeps its columns.
    Devices unbound = Parse(term, text.replace(at, 13, "Driver=(none)"));
    const usb_interface *interface = FindDevice(unbound.get(), 1, dev->number())->configs[0]->interfaces[0];
    EXPECT_EQ(interface->bound, 0);
    EXPECT_EQ(interface->node, nullptr);

    sim::UsbDeviceSpec garbled = sim::HidDeviceSpec(0x2002, 2);
    garbled.port = 1;
    // Stands in place of the "major:minor" text that the look-up reads from sysfs.
    garbled.configs[0].interfaces[0].dev_text = "not a number\n";
    auto bad = term.Plug(garbled);
    Devices list(get_usb_devices());
    const usb_interface *bad_interface = FindDevice(list.get(), 1, bad->number())->configs[0]->interfaces[0];
    // The driver name alone decides whether an interface is bound; the failed look-up does not
    // take that back.
    EXPECT_EQ(bad_interface->bound, 1);
    EXPECT_EQ(bad_interface->node, nullptr);
}

// Device numbers are compared in full: a node whose numbers agree only in their low 8 bits is not
// the interface's node.
TEST(UsbListing, DevSearchComparesFullDeviceNumbers) {
    // Making device nodes needs a privilege the environment may not grant, so the test is skipped
    // there and does not fail.
    if (!sim::Sandbox().can_mknod) GTEST_SKIP() << "device nodes cannot be made here";
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x2003, 3);
    desc.configs[0].interfaces[0].dev_text = "200:300\n";
    auto dev = term.Plug(desc);
    // 300 & 0xff is 44, so the decoy is 200:44. A comparison cut to 8 bits would take it for
    // 200:300.
    ASSERT_EQ(::mknod("/dev/decoy", S_IFCHR | 0600, makedev(200, 300 & 0xff)), 0);
    Devices list(get_usb_devices());
    EXPECT_EQ(FindDevice(list.get(), 1, dev->number())->configs[0]->interfaces[0]->node, nullptr);
    // The second reading must find this node. That shows the null above came from comparing the
    // numbers and not from a search that finds nothing anyway.
    ASSERT_EQ(::mknod("/dev/wanted", S_IFCHR | 0600, makedev(200, 300)), 0);
    Devices again(get_usb_devices());
    EXPECT_EQ(Str(FindDevice(again.get(), 1, dev->number())->configs[0]->interfaces[0]->node), "/dev/wanted");
    ::unlink("/dev/decoy");
    ::unlink("/dev/wanted");
}

// Folders whose names start with "." (udev's own data, for one) are not searched for nodes: a node
// there with the interface's numbers is not taken, one elsewhere in "/dev" is.
TEST(UsbListing, DevSearchSkipsDotFolders) {
    if (!sim::Sandbox().can_mknod) GTEST_SKIP() << "device nodes cannot be made here";
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x2004, 4);
    desc.configs[0].interfaces[0].dev_text = "201:7\n";
    auto dev = term.Plug(desc);
    ASSERT_EQ(::mkdir("/dev/.hidden", 0700), 0);
    // The numbers match the interface exactly, so only the folder's name can keep this node from
    // being taken.
    ASSERT_EQ(::mknod("/dev/.hidden/stale", S_IFCHR | 0600, makedev(201, 7)), 0);
    Devices list(get_usb_devices());
    EXPECT_EQ(Str(FindDevice(list.get(), 1, dev->number())->configs[0]->interfaces[0]->node), "<null>");
    // An ordinary folder is searched, so the node one level down is found on a new reading. The
    // look-up is done afresh by each call.
    ASSERT_EQ(::mkdir("/dev/input", 0700), 0);
    ASSERT_EQ(::mknod("/dev/input/wanted", S_IFCHR | 0600, makedev(201, 7)), 0);
    Devices again(get_usb_devices());
    EXPECT_EQ(Str(FindDevice(again.get(), 1, dev->number())->configs[0]->interfaces[0]->node),
              "/dev/input/wanted");
    ::unlink("/dev/.hidden/stale");
    ::unlink("/dev/input/wanted");
    ::rmdir("/dev/.hidden");
    ::rmdir("/dev/input");
}

TEST(UsbListing, ClassAndTransferTypeNames) {
    // Besides each named class the table holds gaps and values outside a byte. 0x100 must not be
    // cut down to 0 and read as ">ifc", nor -1 to 0xFF and read as "vendor".
    const std::vector<std::pair<int, std::string>> classes = {
        {0, ">ifc"},        {1, "audio"},         {2, "vcom"},      {3, "HID"},       {4, "unkown"},
        {5, "physical"},    {6, "image"},         {7, "print"},     {8, "store"},     {9, "hub"},
        {10, "data"},       {11, "smart card"},   {12, "unkown"},   {13, "security"}, {14, "video"},
        {15, "per.health"}, {0xDC, "diagnostic"}, {0xE0, "wlen"},   {0xFE, "app."},   {0xFF, "vendor"},
        {-1, "unkown"},     {16, "unkown"},       {0x100, "unkown"}};
    for (const auto &[code, name] : classes) EXPECT_EQ(parse_usb_class_code(code), name) << code;
    // The largest unsigned value guards against an index or a signed comparison that would let it
    // through as a small or negative type.
    const std::vector<std::pair<unsigned, std::string>> types = {
        {0, "Cont."},           {1, "ISO."}, {2, "Bulk"}, {3, "Int."}, {4, "Stream"}, {5, "unkown"},
        {0xFFFFFFFFu, "unkown"}};
    for (const auto &[type, name] : types) EXPECT_EQ(parse_usb_transfer_type(type), name) << type;
}

// An independent reading of a listing: regular expressions over its lines, with the same slot rules
// (a config keeps its first "#Ifs=" I: lines, an interface its first "#EPs=" E: lines, which follow
// the last I: line kept).
struct RefEndpoint {
    // The fields compared for each endpoint. The polling interval is not among them, so this
    // reading does not check it.
    int address, attributes, max_packet, direction;
};
// endpoint_count is what the I: line announces, while endpoints holds the lines that were kept;
// there may be fewer of them. The structs are filled by position, so the order of the members has
// to match the braces in ReadIndependently.
struct RefInterface {
    int number, alternate, cls, endpoint_count;
    std::string driver;
    std::vector<RefEndpoint> endpoints;
};
// interface_count is likewise the announced number and not the size of the vector.
struct RefConfig {
    int number, interface_count;
    std::vector<RefInterface> interfaces;
};
// Vendor, product and config_count start at 0 and are filled in when the P: and D: lines come.
struct RefDevice {
    int bus, level, parent, port, number, max_children, vendor, product, config_count;
    std::vector<RefConfig> configs;
};

// Reads the number after "key=", with blanks allowed between: "MxPS=   8" gives 8, and "Ad=81(I)"
// in base 16 gives 129. A missing key gives 0. The pattern takes hexadecimal digits in either
// base, and stol then stops at the first one its base does not have.
int Field(const std::string &line, const std::string &key, int base) {
    std::smatch m;
    std::regex re(key + R"(=\s*(-?[0-9a-fA-F]+))");
    if (!std::regex_search(line, m, re)) return 0;
    return static_cast<int>(std::stol(m[1].str(), nullptr, base));
}

// Totals over the whole text, counted before any slot rule is applied. They show that a listing
// has something to compare, and how many messages to expect.
struct LineCounts {
    int t = 0, i = 0, e = 0;
    int e_without_room = 0;  // E: lines that meet an interface announcing no endpoints
};

// Keeps only the latest device, config and interface in view through back(), since each line
// belongs to the closest one kept above it. It logs nothing and makes no parent links; the test
// compares the parent by its number.
std::vector<RefDevice> ReadIndependently(const std::string &text, LineCounts &counts) {
    std::vector<RefDevice> devices;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (line.rfind("T:", 0) == 0) {
            ++counts.t;
            devices.push_back({Field(line, "Bus", 10),
                               Field(line, "Lev", 10),
                               Field(line, "Prnt", 10),
                               Field(line, "Port", 10),
                               Field(line, "Dev#", 10),
                               Field(line, "MxCh", 10),
                               0,
                               0,
                               0,
                               {}});
        } else if (devices.empty()) {
            // Lines before the first T: line have no device to go to.
            continue;
        } else if (line.rfind("D:", 0) == 0) {
            devices.back().config_count = Field(line, "#Cfgs", 10);
        } else if (line.rfind("P:", 0) == 0) {
            devices.back().vendor = Field(line, "Vendor", 16);
            devices.back().product = Field(line, "ProdID", 16);
        } else if (line.rfind("C:", 0) == 0) {
            RefDevice &d = devices.back();
            // A C: line beyond the announced count is dropped. The I: lines after it then go to
            // the last config kept.
            if (static_cast<int>(d.configs.size()) < d.config_count)
                d.configs.push_back({Field(line, "Cfg#", 10), Field(line, "#Ifs", 10), {}});
        } else if (line.rfind("I:", 0) == 0) {
            ++counts.i;
            RefDevice &d = devices.back();
            if (d.configs.empty()) continue;
            RefConfig &c = d.configs.back();
            // Dropping the line leaves the previous interface as the last one, so the E: lines
            // that follow are offered to it, as in the SlotLimits case.
            if (static_cast<int>(c.interfaces.size()) >= c.interface_count) continue;
            std::smatch m;
            // The driver name ends at the first blank; a line without one leaves an empty string.
            std::regex_search(line, m, std::regex(R"(Driver=(\S+))"));
            c.interfaces.push_back({Field(line, "If#", 10),
                                    Field(line, "Alt", 10),
                                    Field(line, "Cls", 16),
                                    Field(line, "#EPs", 10),
                                    m[1].str(),
                                    {}});
        } else if (line.rfind("E:", 0) == 0) {
            ++counts.e;
            RefDevice &d = devices.back();
            if (d.configs.empty() || d.configs.back().interfaces.empty()) continue;
            RefInterface &i = d.configs.back().interfaces.back();
            // Adds 1 only when the interface announced no endpoints at all. An interface whose
            // places are merely used up is left out, since the listing code drops those lines
            // without a message.
            counts.e_without_room += i.endpoint_count == 0;
            if (static_cast<int>(i.endpoints.size()) >= i.endpoint_count) continue;
            // Taken from the mark in the text and not from the top bit of the address, so the two
            // are checked independently.
            int direction = line.find("(I)") != std::string::npos ? 0x80 : 0;
            i.endpoints.push_back(
                {Field(line, "Ad", 16), Field(line, "Atr", 16), Field(line, "MxPS", 10), direction});
        }
    }
    return devices;
}

TEST(UsbListing, RealListingsReadAsTheirText) {
    sim::Terminal term;
    std::string dir = std::string(TORVI_FIXTURES_DIR) + "/usb-listings";
    std::vector<std::string> files;
    DIR *handle = opendir(dir.c_str());
    ASSERT_NE(handle, nullptr);
    while (dirent *entry = readdir(handle))
        if (std::string name = entry->d_name; name.size() > 4 && name.substr(name.size() - 4) == ".txt")
            files.push_back(name);
    closedir(handle);
    // The exact number keeps a missing or misplaced folder from passing as an empty loop. Adding a
    // fixture means changing it.
    ASSERT_EQ(files.size(), 10u);

    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        std::string text = ReadFile(dir + "/" + name);
        LineCounts counts;
        std::vector<RefDevice> expected = ReadIndependently(text, counts);
        // An unreadable or cut-off file would otherwise compare as two empty lists and pass.
        ASSERT_GT(counts.t, 0);
        ASSERT_GT(counts.i, 0);
        ASSERT_GT(counts.e, 0);
        Devices list = Parse(term, text);
        std::vector<const usb_device *> devices = AsVector(list.get());
        // Has to stop the test on a difference, because the loop below indexes both vectors with
        // one counter.
        ASSERT_EQ(devices.size(), expected.size());
        ASSERT_EQ(static_cast<int>(devices.size()), counts.t);
        // Every Prnt= of these listings names a device of the same listing, except in single-device files.
        for (std::size_t d = 0; d < devices.size(); ++d) {
            const usb_device *got = devices[d];
            const RefDevice &want = expected[d];
            SCOPED_TRACE(d);
            EXPECT_EQ(got->bus, want.bus);
            EXPECT_EQ(got->level, want.level);
            EXPECT_EQ(got->port, want.port);
            EXPECT_EQ(got->number, want.number);
            EXPECT_EQ(got->max_children, want.max_children);
            EXPECT_EQ(got->vendor_id, want.vendor);
            EXPECT_EQ(got->product_id, want.product);
            if (got->parent != nullptr) {
                // The text names the parent only by number. The bus and the level one above are
                // checked as well, so a device with the same number on another bus does not pass.
                EXPECT_EQ(got->parent->number, want.parent);
                EXPECT_EQ(got->parent->bus, want.bus);
                EXPECT_EQ(got->parent->level, want.level - 1);
            } else {
                EXPECT_TRUE(want.level == 0 || devices.size() == 1) << "missing parent";
            }
            ASSERT_EQ(got->config_count, want.config_count);
            for (int c = 0; c < got->config_count; ++c) {
                const usb_config *config = got->configs[c];
                // Announced slots for which no C: line came must be null. The same rule is checked
                // for interfaces and endpoints further in.
                if (c >= static_cast<int>(want.configs.size())) {
                    EXPECT_EQ(config, nullptr);
                    continue;
                }
                ASSERT_NE(config, nullptr);
                const RefConfig &want_config = want.configs[c];
                EXPECT_EQ(config->number, want_config.number);
                // An ASSERT, since the count bounds the loop over the slots.
                ASSERT_EQ(config->interface_count, want_config.interface_count);
                for (int i = 0; i < config->interface_count; ++i) {
                    const usb_interface *interface = config->interfaces[i];
                    if (i >= static_cast<int>(want_config.interfaces.size())) {
                        EXPECT_EQ(interface, nullptr);
                        continue;
                    }
                    ASSERT_NE(interface, nullptr);
                    const RefInterface &wi = want_config.interfaces[i];
                    EXPECT_EQ(interface->number, wi.number);
                    EXPECT_EQ(interface->alternate, wi.alternate);
                    EXPECT_EQ(interface->class_code, wi.cls);
                    EXPECT_EQ(Str(interface->driver), wi.driver);
                    // The expected value is 1 for any driver name but "(none)", also for a driver
                    // this machine does not have.
                    EXPECT_EQ(interface->bound, wi.driver != "(none)");
                    EXPECT_EQ(interface->node, nullptr);  // no such sysfs directories here
                    ASSERT_EQ(interface->endpoint_count, wi.endpoint_count);
                    for (int e = 0; e < interface->endpoint_count; ++e) {
                        const usb_endpoint *endpoint = interface->endpoints[e];
                        if (e >= static_cast<int>(wi.endpoints.size())) {
                            EXPECT_EQ(endpoint, nullptr);
                            continue;
                        }
                        ASSERT_NE(endpoint, nullptr);
                        EXPECT_EQ(endpoint->address, wi.endpoints[e].address);
                        EXPECT_EQ(endpoint->attributes, wi.endpoints[e].attributes);
                        EXPECT_EQ(endpoint->max_packet, wi.endpoints[e].max_packet);
                        EXPECT_EQ(endpoint->direction, wi.endpoints[e].direction);
                    }
                }
            }
        }
        // Real listings are well formed. What is reported: the endpoints of alternate settings that
        // meet an interface without endpoints (the alternate setting's own I: line found no slot),
        // and the missing parents of single-device excerpts, whose nodes cannot then be looked up.
        int no_endpoint = 0;
        // Parse cleared the log, so these messages belong to this listing alone.
        for (const std::string &message : Messages()) {
            if (message.find(") has no endpoint! in func:AddEndpoint") != std::string::npos) {
                ++no_endpoint;
            } else if (devices.size() == 1) {
                // The first message begins with fixed words, while the second begins with the
                // interface's own name, so it can only be searched for its later part.
                EXPECT_THAT(message, testing::AnyOf(testing::StartsWith("can't find parent("),
                                                    testing::HasSubstr("break off when finding parent!")));
            } else {
                ADD_FAILURE() << message;
            }
        }
        // One message is due for each E: line that met an interface announcing none. More, or
        // fewer, means the two readings attached the endpoints differently.
        EXPECT_EQ(no_endpoint, counts.e_without_room);
    }
}

// Messages of the USB channel, from the same white-box build.
TEST(UsbChannelMessages, MissingEndpoints) {
    sim::Terminal term;
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(0x3001, 1);
    // The device still lists and opens as a HID device, so the faults show up only when data is to
    // be moved.
    desc.configs[0].interfaces[0].endpoints = {};  // no input and no output endpoint
    term.Plug(desc);
    usbapi_info *list = usbapi_enumerate(0x3001, 1);
    ASSERT_NE(list, nullptr);
    ClearLog();
    usbapi_device *channel = usbapi_open(list);
    // Freed before the channel is used, so the channel must not depend on the list it was opened
    // from.
    usbapi_free_enumeration(list);
    ASSERT_NE(channel, nullptr);
    const uint8_t byte = 1;
    // Writing and polling for output fail at once with -1. Polling for input gives 0, the same as
    // an empty queue.
    EXPECT_EQ(usbapi_write(channel, &byte, 1), -1);
    EXPECT_EQ(usbapi_pollout(channel, 0), -1);
    EXPECT_EQ(usbapi_pollin(channel, 0), 0);
    // The input message comes from the receive thread, at a moment of its own. The log is
    // therefore read after the close, not before it.
    usbapi_close(channel);
    std::vector<std::string> messages = Messages("usbapi");
    // The receive thread's message may land before, between or after the other two, so they are
    // sorted before the comparison.
    std::sort(messages.begin(), messages.end());
    EXPECT_THAT(messages, ElementsAre("Input endpoint not exist! in func:read_thread",
                                      "Output endpoint not exist! in func:usbapi_pollout",
                                      "Output endpoint not exist! in func:usbapi_write_timeout"));
}

}  // namespace
