// Device registry and device lists on the simulated terminal's USB bus: filters of the lists, the
// system's own peripherals and their boot loaders, shared handles per request type, requests without
// a descriptor, and handles whose device was unplugged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/terminal.h"

namespace {

using namespace std::chrono_literals;

struct ListDeleter {
    void operator()(AL_Device *list) const { AL_FreeDeviceList(list); }
};
using List = std::unique_ptr<AL_Device, ListDeleter>;

// The device numbers of a list, in order.
std::vector<int> numbers(const List &list) {
    std::vector<int> out;
    for (const AL_Device *d = list.get(); d != nullptr; d = d->next) {
        out.push_back(d->info.usb.device);
    }
    return out;
}

AL_Device usb_descriptor(const sim::UsbDevice &dev) {
    AL_Device d{};
    d.kind = AL_DEVICE_USB;
    d.info.usb.bus = static_cast<uint8_t>(dev.bus());
    d.info.usb.device = static_cast<uint8_t>(dev.number());
    d.info.usb.vendor_id = dev.desc().vendor_id;
    d.info.usb.product_id = dev.desc().product_id;
    return d;
}

// A receipt printer: printer-class interface 0 and HID interface 1.
sim::UsbDeviceSpec printer_with_status_interface() {
    sim::UsbDeviceSpec desc = sim::PrinterDeviceSpec(0x1234, 0x0100, "Receipt Printer", "Torvi", "RP1");
    sim::InterfaceSpec hid = sim::HidDeviceSpec(0, 0).configs[0].interfaces[0];
    hid.number = 1;
    desc.configs[0].interfaces.push_back(hid);
    return desc;
}

// The same device description on another port of the root hub.
sim::UsbDeviceSpec at(sim::UsbDeviceSpec desc, int port) {
    desc.port = port;
    return desc;
}

class DeviceLists : public ::testing::Test {
  protected:
    void SetUp() override {
        own_ = term_.Plug(at(sim::PrinterDeviceSpec(0x1234, 0x0001, "Printer", "Torvi", "S1"), 0));
        own_boot_ =
            term_.Plug(at(sim::HidDeviceSpec(0x1234, 0x0002, "TORVI BOOT  HID", "TORVI Systems", "s2"), 1));
        foreign_ = term_.Plug(at(sim::HidDeviceSpec(0x4321, 0x0003, "Keyboard", "Other"), 2));
        foreign_boot_ = term_.Plug(at(sim::HidDeviceSpec(0x4321, 0x0004, "torvi boot  hid", "Other"), 3));
        bare_ = term_.Plug(at(sim::HidDeviceSpec(0x4321, 0x0005), 4));
    }

    sim::Terminal term_;
    std::shared_ptr<sim::UsbDevice> own_, own_boot_, foreign_, foreign_boot_, bare_;
};

TEST_F(DeviceLists, FiltersCompareAsTheExactFlagSays) {
    struct Case {
        const char *manufacturer, *product, *serial;
        int exact;
        std::vector<std::shared_ptr<sim::UsbDevice>> expected;
    };
    const Case cases[] = {
        {"tor", nullptr, nullptr, 0, {own_, own_boot_}},  // a prefix, ignoring case
        {"tor", nullptr, nullptr, 1, {}},
        {"Torvi", nullptr, nullptr, 1, {own_}},
        {"TORVI", nullptr, nullptr, 0, {own_, own_boot_}},
        {nullptr, "TORVI BOOT  HID", nullptr, 0, {own_boot_, foreign_boot_}},
        {nullptr, "TORVI BOOT  HID", nullptr, 1, {own_boot_}},
        {nullptr, "torvi boot", nullptr, 0, {}},  // the product compares whole
        {nullptr, nullptr, "S2", 0, {own_boot_}},
        {nullptr, nullptr, "S2", 1, {}},
        {"Other", "Keyboard", nullptr, 1, {foreign_}},
        {"Other", "Keyboard", "x", 0, {}},  // a filter fails a device without that string
        {"nobody", nullptr, nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.manufacturer ? c.manufacturer : "-") + "/" +
                     (c.product ? c.product : "-") + "/" + (c.serial ? c.serial : "-") + " exact " +
                     std::to_string(c.exact));
        List list(usb_GetDeviceList(c.manufacturer, c.product, c.serial, c.exact));
        std::vector<int> expected;
        for (const auto &d : c.expected) {
            expected.push_back(d->number());
        }
        EXPECT_EQ(numbers(list), expected);
        EXPECT_EQ(list == nullptr, expected.empty());
    }
}

TEST_F(DeviceLists, WithoutFiltersEveryDeviceIsListedInListingOrder) {
    List list(usb_GetDeviceList(nullptr, nullptr, nullptr, 0));
    const std::vector<int> all = numbers(list);
    // The root hub first, then the devices as they were plugged.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(std::vector<int>(all.begin() + 1, all.end()),
              (std::vector<int>{own_->number(), own_boot_->number(), foreign_->number(),
                                foreign_boot_->number(), bare_->number()}));
}

TEST_F(DeviceLists, DescriptorsCarryTheDevicesIdentity) {
    List list(usb_GetDeviceList("Torvi", nullptr, nullptr, 1));
    ASSERT_NE(list, nullptr);
    const AL_Device &d = *list;
    EXPECT_EQ(d.kind, AL_DEVICE_USB);
    EXPECT_EQ(d.info.usb.bus, own_->bus());
    EXPECT_EQ(d.info.usb.device, own_->number());
    EXPECT_EQ(d.info.usb.vendor_id, 0x1234);
    EXPECT_EQ(d.info.usb.product_id, 0x0001);
    EXPECT_STREQ(d.info.usb.product, "Printer");
    EXPECT_STREQ(d.info.usb.manufacturer, "Torvi");
    EXPECT_STREQ(d.info.usb.serial, "S1");
    EXPECT_EQ(d.mode, 0u);
    EXPECT_EQ(d.next, nullptr);
}

TEST_F(DeviceLists, OwnPeripheralsComeFirstThenEveryBootLoader) {
    List list(AL_GetUSBDeviceList());
    // The own peripheral in its boot loader matches both and is listed twice.
    EXPECT_EQ(numbers(list), (std::vector<int>{own_->number(), own_boot_->number(), own_boot_->number(),
                                               foreign_boot_->number()}));
}

TEST(DeviceListStrings, LongStringsAreCutToTheirField) {
    sim::Terminal term;
    term.Plug(sim::HidDeviceSpec(0x1234, 0x0009, "short", "Torvi"));
    // The kernel prints at most 100 characters of a string; a listing may still hold longer ones.
    const std::string product(300, 'p');
    std::string text = term.ListingText();
    const size_t at = text.find("Product=short");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "Product=" + product);
    term.SetListingText(text);
    List list(usb_GetDeviceList("Torvi", nullptr, nullptr, 1));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->info.usb.product, sizeof list->info.usb.product), product.substr(0, 256));
    EXPECT_EQ(list->info.usb.manufacturer[0], 'T') << "the next field is untouched";
}

TEST(DeviceListStrings, NoOwnPeripheralGivesNull) {
    sim::Terminal term;
    term.Plug(sim::HidDeviceSpec(0x4321, 0x0003, "Keyboard", "Other"));
    EXPECT_EQ(AL_GetUSBDeviceList(), nullptr);
    EXPECT_EQ(usb_GetDeviceList("Torvi", nullptr, nullptr, 0), nullptr);
}

class RegistryUsb : public ::testing::Test {
  protected:
    // Descriptors and threads with the devices plugged and nothing requested.
    void baseline() {
        // A sanitizer runtime starts a helper thread with the process's first thread.
        std::thread([] {}).join();
        fds_before_ = sim::CountOpenFds();
        threads_before_ = sim::CountThreads();
    }
    // Every handle was released: channels, receive threads and the hot-plug monitor are gone.
    void expect_all_closed() const {
        EXPECT_TRUE(sim::WaitForThreadCount(threads_before_, 2000ms));
        EXPECT_EQ(sim::CountOpenFds(), fds_before_);
    }

    sim::Terminal term_;
    int fds_before_ = 0;
    int threads_before_ = 0;
};

TEST_F(RegistryUsb, RequestsWithoutADescriptorShareOneHandlePerType) {
    auto dev = term_.Plug(sim::HidDeviceSpec(0x1234, 0x0010, "Display", "Torvi"));
    baseline();
    io_device *first = AL_RequestDevice(nullptr, AL_REQUEST_HID);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(io_GetInfo(first)->mode, 0x01FF03u);
    EXPECT_EQ(io_GetInfo(first)->info.usb.device, dev->number());
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_HID), first);

    io_device *coprocessor = AL_RequestDevice(nullptr, AL_REQUEST_HID_LONG);
    ASSERT_NE(coprocessor, nullptr);
    EXPECT_NE(coprocessor, first) << "another request type is another handle";
    EXPECT_EQ(io_GetInfo(coprocessor)->mode, 0x03FF03u);
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), nullptr) << "no serial device registered";
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_PRINTER), nullptr) << "no printer interface";

    EXPECT_EQ(AL_ReleaseDevice(first), 0);
    EXPECT_NE(io_isOpen(first), 0) << "one user is left";
    EXPECT_EQ(AL_ReleaseDevice(first), 0);
    EXPECT_EQ(AL_ReleaseDevice(coprocessor), 0);
    expect_all_closed();
}

TEST_F(RegistryUsb, OneDeviceGivesAHandlePerInterfaceKind) {
    auto dev = term_.Plug(printer_with_status_interface());
    baseline();
    AL_Device print = usb_descriptor(*dev);
    AL_Device status = usb_descriptor(*dev);
    io_device *print_handle = AL_RequestDevice(&print, AL_REQUEST_PRINTER);
    io_device *status_handle = AL_RequestDevice(&status, AL_REQUEST_HID);
    ASSERT_NE(print_handle, nullptr);
    ASSERT_NE(status_handle, nullptr);
    EXPECT_NE(print_handle, status_handle);
    EXPECT_EQ(print.mode, 0xFF07u);
    EXPECT_EQ(status.mode, 0x01FF03u);

    // The printer-class handle writes to interface 0 unchanged, the HID one to interface 1 with its ID.
    EXPECT_EQ(io_write(print_handle, "\x0a", 1), 1);
    EXPECT_EQ(sim::ReadExactly(dev->Interface(0)->master_fd(), 1, 2000ms), std::vector<uint8_t>{0x0a});
    EXPECT_EQ(io_write(status_handle, "\x10", 1), 1);
    EXPECT_EQ(sim::ReadExactly(dev->Interface(1)->master_fd(), 2, 2000ms),
              (std::vector<uint8_t>{0x50, 0x10}));

    // The same device with the same type, named by another descriptor of it, is shared.
    AL_Device again = usb_descriptor(*dev);
    std::strcpy(again.info.usb.product, "another name");
    EXPECT_EQ(AL_RequestDevice(&again, AL_REQUEST_HID), status_handle);
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_PRINTER), print_handle);

    EXPECT_EQ(AL_ReleaseDevice(status_handle), 0);
    EXPECT_EQ(AL_ReleaseDevice(status_handle), 0);
    EXPECT_EQ(AL_ReleaseDevice(print_handle), 0);
    EXPECT_EQ(AL_ReleaseDevice(print_handle), 0);
    expect_all_closed();
}

TEST_F(RegistryUsb, TheFirstListedPeripheralThatOpensIsTaken) {
    auto printer = term_.Plug(at(sim::PrinterDeviceSpec(0x1234, 0x0001, "Printer", "Torvi"), 0));
    auto reader = term_.Plug(at(sim::HidDeviceSpec(0x1234, 0x0002, "Reader", "Torvi"), 1));
    baseline();
    io_device *h = AL_RequestDevice(nullptr, AL_REQUEST_HID);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(io_GetInfo(h)->info.usb.device, reader->number()) << "the printer has no HID interface";
    EXPECT_EQ(AL_ReleaseDevice(h), 0);
    expect_all_closed();
}

// A handle whose channel closed is never handed out again: a request opens the device afresh, while
// the holder of the old handle still balances its own entry with its release.
TEST_F(RegistryUsb, AnUnpluggedHandleIsNotHandedOutAgain) {
    auto dev = term_.Plug(sim::HidDeviceSpec(0x1234, 0x0010, "Display", "Torvi"));
    baseline();
    io_device *old = AL_RequestDevice(nullptr, AL_REQUEST_HID);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(term_.Unplug(dev));
    for (int i = 0; i < 500 && io_isOpen(old) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(io_isOpen(old), 0);
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_HID), nullptr)
        << "nothing to open, and the old one is closed";

    auto back = term_.Plug(sim::HidDeviceSpec(0x1234, 0x0010, "Display", "Torvi"));
    io_device *fresh = AL_RequestDevice(nullptr, AL_REQUEST_HID);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_NE(io_isOpen(fresh), 0);
    EXPECT_EQ(io_GetInfo(fresh)->info.usb.device, back->number());
    AL_Device named = usb_descriptor(*back);
    EXPECT_EQ(AL_RequestDevice(&named, AL_REQUEST_HID), fresh) << "the new device by its descriptor";

    // The old holder's release takes only its own entry: the new handle keeps both its users.
    EXPECT_EQ(AL_ReleaseDevice(old), 0);
    EXPECT_NE(io_isOpen(fresh), 0);
    EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_HID), fresh);
    EXPECT_EQ(AL_ReleaseDevice(fresh), 0);
    EXPECT_EQ(AL_ReleaseDevice(fresh), 0);
    EXPECT_NE(io_isOpen(fresh), 0) << "one user is left";
    EXPECT_EQ(AL_ReleaseDevice(fresh), 0);
    expect_all_closed();
}

}  // namespace
