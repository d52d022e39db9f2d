// Bad-input cases of the device core: registry, I/O channel layer, serial and USB channels, USB
// listing and hot-plug monitor, on a simulated terminal with one device that stays plugged, one
// whose channels were closed by its unplug, and one serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/io.h"
#include "sim/terminal.h"
#include "tests/support/hotplug.h"
#include "tests/support/usb_descriptor.h"

namespace badinput {
namespace {

using namespace std::chrono_literals;

// The live and the unplugged device have different identities, so opening by vendor and product
// cannot pick the wrong one.
constexpr uint16_t kLiveVendor = 0x3333;
constexpr uint16_t kLiveProduct = 0x4444;
constexpr uint16_t kGoneVendor = 0x1111;
constexpr uint16_t kGoneProduct = 0x2222;
// The one serial line the simulated terminal is given. The cases use /dev/ttyS9 as the line that
// is missing.
constexpr const char *kSerialPath = "/dev/ttyS1";

// Made once before the first case; released at the end of the run.
struct Handles {
    // Declared first and therefore destroyed last: the device and serial references below are
    // dropped before the terminal goes.
    std::unique_ptr<sim::Terminal> terminal;
    std::shared_ptr<sim::UsbDevice> live;
    std::shared_ptr<sim::SerialPeer> serial;
    // A raw handle that the structure does not close itself; HandlesEnvironment closes it, and the
    // one below, before deleting the structure.
    io_device *closed_io = nullptr;       // its device was unplugged: the channel is closed
    usbapi_device *closed_usb = nullptr;  // the same, opened on the USB channel directly
    AL_Device gone{};                     // descriptor of the unplugged device
};

// Null until EnsureHandles has finished, and null again after the environment's TearDown. Both
// functions test it to decide whether there is anything to do.
Handles *g_handles = nullptr;

AL_Device SerialDescriptor(const char *path) {
    AL_Device d{};
    d.kind = AL_DEVICE_SERIAL;
    // Copies at most one byte less than the field holds. The descriptor was zeroed above, so the
    // last byte stays zero even when the path is cut short.
    std::strncpy(d.info.serial.path, path, sizeof d.info.serial.path - 1);
    d.info.serial.baud = 9600;
    return d;
}

// The name serves as the product text and again as the last text of the specification. Devices
// plugged at the same time need different ports: the live one has 0, the unplugged one had 1, and
// single cases use 2 and 3.
sim::UsbDeviceSpec HidOnPort(uint16_t vendor, uint16_t product, const char *name, int port) {
    sim::UsbDeviceSpec desc = sim::HidDeviceSpec(vendor, product, name, "Acme", name);
    desc.port = port;
    return desc;
}

// Dereferences the pointer without a test, so EnsureHandles must have run before any case body
// calls this. Building the case lists does not touch it.
Handles &H() {
    return *g_handles;
}

// The live device's HID interface, opened for one case.
struct LiveIo {
    io_device *handle;
    // Uses EXPECT because googletest's ASSERT macros return from the function and do not compile
    // in a constructor. If the open fails, the case goes on with a null handle and the failure is
    // recorded.
    LiveIo() {
        const AL_Device d = torvi_test::UsbDescriptor(*H().live, torvi_test::HidMode(AL_REQUEST_HID));
        handle = io_open(&d);
        EXPECT_NE(handle, nullptr);
    }
    // Runs on every way out of a case, including an early return from an ASSERT. A null handle is
    // fine here, as the io_close case below expects.
    ~LiveIo() { io_close(handle); }
    // A copy would close the same handle a second time.
    LiveIo(const LiveIo &) = delete;
    LiveIo &operator=(const LiveIo &) = delete;
};

// The same live device, opened on the USB channel directly and not through the io layer. Class 3
// is the USB class code for HID.
struct LiveUsb {
    usbapi_device *device;
    LiveUsb() : device(usbapi_open_vid_pid_class(kLiveVendor, kLiveProduct, 3)) {
        EXPECT_NE(device, nullptr);
    }
    ~LiveUsb() { usbapi_close(device); }
    LiveUsb(const LiveUsb &) = delete;
    LiveUsb &operator=(const LiveUsb &) = delete;
};

struct LiveSerial {
    serialport_device *device;
    // Null settings leave the choice of speed and format to serialport_open.
    LiveSerial() : device(serialport_open(kSerialPath, nullptr)) { EXPECT_NE(device, nullptr); }
    ~LiveSerial() { serialport_close(device); }
    LiveSerial(const LiveSerial &) = delete;
    LiveSerial &operator=(const LiveSerial &) = delete;
};

// Nothing reached the device's side of the live interface.
void ExpectNothingSent() {
    // Listens at the far end of the interface for 50 ms, so it proves silence for that time only.
    // Call it right after the writes that are expected to send nothing.
    EXPECT_TRUE(sim::ReadFor(H().live->Interface(0)->master_fd(), 50ms).empty());
}

class HandlesEnvironment : public testing::Environment {
  public:
    // Closes the two channels first, because deleting the handles also destroys the terminal they
    // were opened on. If no test called EnsureHandles, there is nothing to release.
    void TearDown() override {
        if (g_handles == nullptr) return;
        io_close(g_handles->closed_io);
        usbapi_close(g_handles->closed_usb);
        delete g_handles;
        g_handles = nullptr;
    }
};

// The initializer runs before main, early enough for googletest to accept the environment, and
// googletest takes ownership of the object. The variable exists only for this side effect, hence
// maybe_unused.
[[maybe_unused]] testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new HandlesEnvironment);

// With a null descriptor AL_RequestDevice looks for a device itself; with a descriptor it opens
// the one described. Both routes must end in null here, whatever the reason for the failure.
Cases RegistryCases() {
    return {
        {"AL_RequestDevice", "no descriptor, look-up of an unregistered serial line",
         [] { EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_SERIAL), nullptr); }},
        {"AL_RequestDevice", "no descriptor, unknown request type",
         [] {
             EXPECT_EQ(AL_RequestDevice(nullptr, 4), nullptr);
             EXPECT_EQ(AL_RequestDevice(nullptr, UINT_MAX), nullptr);
         }},
        {"AL_RequestDevice", "no descriptor, no device of the system's make",
         [] { EXPECT_EQ(AL_RequestDevice(nullptr, AL_REQUEST_HID), nullptr); }},
        {"AL_RequestDevice", "descriptor of an unknown kind",
         [] {
             // Starts from a descriptor of the live device and changes the kind alone, so nothing
             // else can be the reason for the refusal.
             AL_Device d = torvi_test::UsbDescriptor(*H().live, torvi_test::HidMode(AL_REQUEST_HID));
             d.kind = 7;
             EXPECT_EQ(AL_RequestDevice(&d, AL_REQUEST_HID), nullptr);
         }},
        {"AL_RequestDevice", "descriptor of an unplugged device",
         [] {
             // Works on a copy, as the function takes a pointer to a descriptor that is not const
             // and other cases still need the shared one.
             AL_Device d = H().gone;
             EXPECT_EQ(AL_RequestDevice(&d, AL_REQUEST_HID), nullptr);
         }},
        {"AL_RequestDevice", "serial descriptor of a missing line",
         [] {
             AL_Device d = SerialDescriptor("/dev/ttyS9");
             EXPECT_EQ(AL_RequestDevice(&d, AL_REQUEST_PRINTER), nullptr);
         }},
        {"AL_RequestDevice", "serial path without its terminating zero",
         [] {
             AL_Device d = SerialDescriptor("");
             // Overwrites the whole field, including the last byte that SerialDescriptor leaves
             // zero. The path must then be read by the size of the field, as a plain string read
             // would run past it.
             std::memset(d.info.serial.path, 'x', sizeof d.info.serial.path);
             EXPECT_EQ(AL_RequestDevice(&d, AL_REQUEST_PRINTER), nullptr);
         }},
        {"AL_ReleaseDevice", "null handle", [] { EXPECT_EQ(AL_ReleaseDevice(nullptr), 0); }},
        {"AL_ReleaseDevice", "handle the registry never gave stays open",
         [] {
             LiveIo io;
             // The return value is 0 here as well, so it does not tell whether anything was
             // released. The check that the channel is still open does that, and LiveIo closes it
             // afterwards.
             EXPECT_EQ(AL_ReleaseDevice(io.handle), 0);
             EXPECT_NE(io_isOpen(io.handle), 0);
         }},
        {"AL_ReleaseDevice", "registered handle whose channel closed",
         [] {
             auto extra = H().terminal->Plug(HidOnPort(0x5555, 0x6666, "Extra", 2));
             AL_Device d = torvi_test::UsbDescriptor(*extra, torvi_test::HidMode(AL_REQUEST_HID));
             // This handle comes from the registry, so it goes back through AL_ReleaseDevice and
             // not io_close.
             io_device *handle = AL_RequestDevice(&d, AL_REQUEST_HID);
             ASSERT_NE(handle, nullptr);
             H().terminal->Unplug(extra);
             // The channel may close a little after the unplug, so its state is polled for up to
             // 200 times 10 ms, about 2 seconds. The check after the loop fails if that was not
             // enough.
             for (int i = 0; i < 200 && io_isOpen(handle) != 0; ++i) std::this_thread::sleep_for(10ms);
             EXPECT_EQ(io_isOpen(handle), 0);
             EXPECT_EQ(AL_ReleaseDevice(handle), 0);
         }},
        {"AL_GetUSBDeviceList", "no device of the system's make",
         [] { EXPECT_EQ(AL_GetUSBDeviceList(), nullptr); }},
        {"usb_GetDeviceList", "filters that match nothing",
         [] {
             // Sets one filter per call, so each of the three has to reject the devices by itself.
             EXPECT_EQ(usb_GetDeviceList("Nobody", nullptr, nullptr, 1), nullptr);
             EXPECT_EQ(usb_GetDeviceList(nullptr, "No such product", nullptr, 0), nullptr);
             EXPECT_EQ(usb_GetDeviceList(nullptr, nullptr, "No such serial", 0), nullptr);
         }},
        {"usb_GetDeviceList", "filter longer than a descriptor string",
         [] {
             // A USB string descriptor is at most 255 bytes long, which leaves room for 126 UTF-16
             // units. A filter of 1000 characters can therefore match no device, and must not
             // overrun a buffer made for such strings.
             std::string longer(1000, 'A');
             EXPECT_EQ(usb_GetDeviceList(longer.c_str(), longer.c_str(), longer.c_str(), 0), nullptr);
         }},
    };
}

Cases IoCases() {
    // Static, so the lambdas can use it without a capture. It starts zeroed and its size, 512
    // bytes, matters to the oversized write below.
    static uint8_t buffer[512];
    return {
        {"io_open", "null descriptor", [] { EXPECT_EQ(io_open(nullptr), nullptr); }},
        {"io_open", "unknown kind",
         [] {
             AL_Device d = torvi_test::UsbDescriptor(*H().live, torvi_test::HidMode(AL_REQUEST_HID));
             d.kind = -1;
             EXPECT_EQ(io_open(&d), nullptr);
         }},
        {"io_open", "unplugged device", [] { EXPECT_EQ(io_open(&H().gone), nullptr); }},
        {"io_open", "interface class the device lacks",
         [] {
             AL_Device d = torvi_test::UsbDescriptor(*H().live, torvi_test::HidMode(AL_REQUEST_PRINTER));
             // The low byte of the mode is the interface class. 7 is the USB printer class, while
             // the live device offers HID, class 3.
             d.mode = 0xFF07;
             EXPECT_EQ(io_open(&d), nullptr);
         }},
        {"io_open", "interface number the device lacks",
         [] {
             AL_Device d = torvi_test::UsbDescriptor(*H().live, torvi_test::HidMode(AL_REQUEST_HID));
             // The request type sits in the upper 16 bits, the interface number in the next byte
             // and the class in the lowest. 0x0503 thus asks for interface 5 with class 3: the
             // class is right and only the number is missing.
             d.mode = (AL_REQUEST_HID << 16) | 0x0503;
             EXPECT_EQ(io_open(&d), nullptr);
         }},
        {"io_open", "missing serial line",
         [] {
             AL_Device d = SerialDescriptor("/dev/ttyS9");
             EXPECT_EQ(io_open(&d), nullptr);
         }},
        {"io_open", "serial path that is no terminal",
         [] {
             // /dev/null can be opened like any file but has no terminal settings, so the refusal
             // has to come after a successful open.
             AL_Device d = SerialDescriptor("/dev/null");
             EXPECT_EQ(io_open(&d), nullptr);
         }},
        {"io_close", "null handle", [] { io_close(nullptr); }},
        {"io_isOpen", "null and closed handles",
         [] {
             EXPECT_EQ(io_isOpen(nullptr), 0);
             // An unplug closes the channel but does not free the handle, which stays valid until
             // io_close. The cases on closed handles rely on this.
             EXPECT_EQ(io_isOpen(H().closed_io), 0);
         }},
        {"io_read", "null and closed handles",
         [] {
             EXPECT_EQ(io_read(nullptr, buffer, 10), -1);
             EXPECT_EQ(io_read(H().closed_io, buffer, 10), -1);
             // The closed state is checked ahead of the arguments: a zero size and a null buffer
             // give -1 here but 0 on the live handle in the next case.
             EXPECT_EQ(io_read(H().closed_io, buffer, 0), -1);
             EXPECT_EQ(io_read(H().closed_io, nullptr, 10), -1);
         }},
        {"io_read", "null buffer, zero and negative size",
         [] {
             LiveIo io;
             EXPECT_EQ(io_read(io.handle, nullptr, 10), 0);
             EXPECT_EQ(io_read(io.handle, buffer, 0), 0);
             EXPECT_EQ(io_read(io.handle, buffer, -1), 0);
             EXPECT_EQ(io_read(io.handle, buffer, INT_MIN), 0);
         }},
        {"io_write", "null and closed handles",
         [] {
             // A null handle gives 0 and a closed one -1, unlike io_read, which gives -1 for both.
             // Callers cannot take 0 to mean that the handle was good.
             EXPECT_EQ(io_write(nullptr, buffer, 4), 0);
             EXPECT_EQ(io_write(H().closed_io, buffer, 4), -1);
         }},
        {"io_write", "null data and negative length",
         [] {
             LiveIo io;
             EXPECT_EQ(io_write(io.handle, nullptr, 4), 0);
             EXPECT_EQ(io_write(io.handle, buffer, -1), 0);
             EXPECT_EQ(io_write(io.handle, buffer, INT_MIN), 0);
             // The return values alone would not show a stray report, so the device's side is
             // checked too.
             ExpectNothingSent();
         }},
        {"io_write", "payload beyond every report",
         [] {
             LiveIo io;
             // The result counts the caller's 512 bytes. The device's side receives 513, because a
             // report number byte of 0x00 goes out ahead of the payload.
             EXPECT_EQ(io_write(io.handle, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
             const auto sent =
                 sim::ReadExactly(H().live->Interface(0)->master_fd(), sizeof buffer + 1, 2000ms);
             // Has to be an ASSERT: sent[0] may not be read if the wait ended with nothing
             // received.
             ASSERT_EQ(sent.size(), sizeof buffer + 1);
             EXPECT_EQ(sent[0], 0x00);
         }},
        {"io_flush", "null and closed handles",
         [] {
             // There is no result to compare; the case passes if both calls return without a
             // crash.
             io_flush(nullptr);
             io_flush(H().closed_io);
         }},
        {"io_pollin", "null and closed handles",
         [] {
             EXPECT_EQ(io_pollin(nullptr, 0), -1);
             EXPECT_EQ(io_pollin(H().closed_io, 0), -1);
             // A time-out of -1 means waiting without limit, so on a closed channel the call must
             // give up before it starts to wait.
             EXPECT_EQ(io_pollin(H().closed_io, -1), -1);
         }},
        {"io_pollin", "negative time-outs other than -1 do not wait",
         [] {
             LiveIo io;
             // poll() itself takes any negative time-out as endless. These values must therefore
             // be turned into no wait at all before they reach it, or the case would hang.
             EXPECT_EQ(io_pollin(io.handle, -2), 0);
             EXPECT_EQ(io_pollin(io.handle, INT_MIN), 0);
         }},
        {"io_pollout", "null and closed handles",
         [] {
             EXPECT_EQ(io_pollout(nullptr, 0), -1);
             EXPECT_EQ(io_pollout(H().closed_io, 0), -1);
         }},
        {"io_lock", "null and closed handles",
         [] {
             EXPECT_EQ(io_lock(nullptr), 0);
             EXPECT_EQ(io_lock(H().closed_io), 0);
             EXPECT_EQ(io_unlock(H().closed_io), 0);
         }},
        {"io_unlock", "null handle", [] { EXPECT_EQ(io_unlock(nullptr), 0); }},
        {"io_GetInfo", "null and closed handles",
         [] {
             EXPECT_EQ(io_GetInfo(nullptr), nullptr);
             // The descriptor can still be read after the channel has closed, and it keeps the
             // identity of the unplugged device.
             AL_Device *info = io_GetInfo(H().closed_io);
             ASSERT_NE(info, nullptr);
             EXPECT_EQ(info->info.usb.vendor_id, kGoneVendor);
         }},
    };
}

Cases SerialCases() {
    static uint8_t buffer[64];
    return {
        {"serialport_open", "null path", [] { EXPECT_EQ(serialport_open(nullptr, nullptr), nullptr); }},
        {"serialport_open", "missing path",
         [] { EXPECT_EQ(serialport_open("/dev/ttyS9", nullptr), nullptr); }},
        {"serialport_open", "path that is no terminal",
         [] { EXPECT_EQ(serialport_open("/dev/null", nullptr), nullptr); }},
        {"serialport_open", "settings the line refuses",
         [] {
             // The first value, the speed, is the bad one; the other four are the same as in the
             // ordinary 9600 settings used further down.
             const serialport_info bad = {-1, 8, 0, 1, 0};
             const int fds_before = sim::CountOpenFds();
             serialport_device *device = serialport_open(kSerialPath, &bad);
             // A speed the system does not know is refused, and the line is not left half open.
             EXPECT_EQ(device, nullptr);
             // Null if the check above held, which serialport_close accepts. If the open did
             // succeed, this keeps the line from staying open for later cases.
             serialport_close(device);
             EXPECT_EQ(sim::CountOpenFds(), fds_before);
         }},
        {"serialport_close", "null device", [] { serialport_close(nullptr); }},
        {"serialport_setInfo", "null device",
         [] {
             EXPECT_EQ(serialport_setInfo(nullptr, serialport_info{9600, 8, 0, 1, 0}), -1);
         }},
        {"serialport_setInfo", "out-of-range settings keep the line working",
         [] {
             LiveSerial port;
             // Copies the settings by value. Keeping the returned pointer could mean comparing the
             // device's record with itself after the change.
             const serialport_info before = *serialport_getInfo(port.device);
             EXPECT_EQ(serialport_setInfo(port.device, serialport_info{INT_MIN, INT_MAX, -5, 99, -7}), -1);
             EXPECT_EQ(serialport_isOpen(port.device), 1);
             // Compares the whole record, so a refused call may not have stored any of the five
             // values, even those checked before the refusal.
             EXPECT_EQ(std::memcmp(serialport_getInfo(port.device), &before, sizeof before), 0);
         }},
        {"serialport_getInfo", "null device", [] { EXPECT_EQ(serialport_getInfo(nullptr), nullptr); }},
        {"serialport_getPath", "null device",
         [] {
             const char *path = serialport_getPath(nullptr);
             // The result is an empty string and never null, so that callers can print it without
             // a test.
             ASSERT_NE(path, nullptr);
             EXPECT_STREQ(path, "");
         }},
        {"serialport_fd", "null device", [] { EXPECT_EQ(serialport_fd(nullptr), -1); }},
        {"serialport_isOpen", "null device", [] { EXPECT_EQ(serialport_isOpen(nullptr), 0); }},
        {"serialport_write_timeout", "null device",
         [] { EXPECT_EQ(serialport_write_timeout(nullptr, buffer, 4, 100), -1); }},
        {"serialport_write_timeout", "null data, zero and negative length",
         [] {
             LiveSerial port;
             EXPECT_EQ(serialport_write_timeout(port.device, nullptr, 4, 0), 0);
             EXPECT_EQ(serialport_write_timeout(port.device, buffer, 0, 0), 0);
             // A time-out of -1 must not make an empty write wait; the call returns 0 at once like
             // the two before it.
             EXPECT_EQ(serialport_write_timeout(port.device, buffer, -1, -1), 0);
             EXPECT_TRUE(sim::ReadFor(H().serial->master_fd(), 50ms).empty());
         }},
        {"serialport_write", "null device", [] { EXPECT_EQ(serialport_write(nullptr, buffer, 4), -1); }},
        {"serialport_pollin", "null device", [] { EXPECT_EQ(serialport_pollin(nullptr, 0), -1); }},
        {"serialport_read_timeout", "null device",
         [] { EXPECT_EQ(serialport_read_timeout(nullptr, buffer, 4, 0), -1); }},
        {"serialport_read_timeout", "null buffer and zero size",
         [] {
             LiveSerial port;
             EXPECT_EQ(serialport_read_timeout(port.device, nullptr, 4, 0), 0);
             EXPECT_EQ(serialport_read_timeout(port.device, buffer, 0, 0), 0);
         }},
        {"serialport_read", "null device", [] { EXPECT_EQ(serialport_read(nullptr, buffer, 4), -1); }},
        {"serialport_pollout", "null device", [] { EXPECT_EQ(serialport_pollout(nullptr, 0), -1); }},
        {"serialport_flush", "null device", [] { serialport_flush(nullptr); }},
    };
}

Cases UsbCases() {
    static uint8_t buffer[64];
    return {
        {"usbapi_enumerate", "identities nothing has",
         [] {
             EXPECT_EQ(usbapi_enumerate(0xDEAD, 0xBEEF), nullptr);
             EXPECT_EQ(usbapi_enumerate(-1, -1), nullptr);
             EXPECT_EQ(usbapi_enumerate(INT_MAX, INT_MIN), nullptr);
         }},
        {"dup_usbapi_info", "null entry", [] { EXPECT_EQ(dup_usbapi_info(nullptr), nullptr); }},
        {"usbapi_free_enumeration", "null list", [] { usbapi_free_enumeration(nullptr); }},
        {"usbapi_open", "null entry", [] { EXPECT_EQ(usbapi_open(nullptr), nullptr); }},
        {"usbapi_open", "entry without a node",
         [] {
             // All fields are zero, so the node is a null pointer and there is no path to open.
             usbapi_info entry{};
             EXPECT_EQ(usbapi_open(&entry), nullptr);
         }},
        {"usbapi_open", "entry whose node is gone",
         [] {
             usbapi_info entry{};
             char node[] = "/dev/pts/9999";
             // The entry now has a path, so unlike the one above it can fail only when the node is
             // opened.
             entry.node = node;
             EXPECT_EQ(usbapi_open(&entry), nullptr);
         }},
        {"usbapi_open_vid_pid", "identity nothing has",
         [] { EXPECT_EQ(usbapi_open_vid_pid(0xDEAD, 0xBEEF), nullptr); }},
        {"usbapi_open_vid_pid_class", "class the device lacks",
         [] {
             EXPECT_EQ(usbapi_open_vid_pid_class(kLiveVendor, kLiveProduct, 7), nullptr);
             EXPECT_EQ(usbapi_open_vid_pid_class(kLiveVendor, kLiveProduct, -1), nullptr);
         }},
        {"usbapi_close", "null device", [] { usbapi_close(nullptr); }},
        {"usbapi_isOpen", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_isOpen(nullptr), 0);
             EXPECT_EQ(usbapi_isOpen(H().closed_usb), 0);
         }},
        {"usbapi_write_timeout", "null and closed devices",
         [] {
             // Null gives -1 at this level, while io_write turns a null handle into 0.
             EXPECT_EQ(usbapi_write_timeout(nullptr, buffer, 4, 0), -1);
             EXPECT_EQ(usbapi_write_timeout(H().closed_usb, buffer, 4, 0), -1);
         }},
        {"usbapi_write_timeout", "null data, zero and negative length",
         [] {
             LiveUsb usb;
             EXPECT_EQ(usbapi_write_timeout(usb.device, nullptr, 4, 0), 0);
             EXPECT_EQ(usbapi_write_timeout(usb.device, buffer, 0, 0), 0);
             EXPECT_EQ(usbapi_write_timeout(usb.device, buffer, -1, 0), 0);
             EXPECT_EQ(usbapi_write_timeout(usb.device, buffer, INT_MIN, 0), 0);
             // Four refused writes returned 0; this shows that none of them put an empty or
             // partial report on the wire.
             ExpectNothingSent();
         }},
        {"usbapi_write", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_write(nullptr, buffer, 4), -1);
             EXPECT_EQ(usbapi_write(H().closed_usb, buffer, 4), -1);
         }},
        {"usbapi_pollin", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_pollin(nullptr, 0), -1);
             EXPECT_EQ(usbapi_pollin(H().closed_usb, 0), -1);
             EXPECT_EQ(usbapi_pollin(H().closed_usb, -1), -1);
         }},
        {"usbapi_read_timeout", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_read_timeout(nullptr, buffer, 4, 0), -1);
             // The time-out is endless, so the closed state has to be noticed before any wait. The
             // next two calls show that it also wins over a zero size and a null buffer.
             EXPECT_EQ(usbapi_read_timeout(H().closed_usb, buffer, 4, -1), -1);
             EXPECT_EQ(usbapi_read_timeout(H().closed_usb, buffer, 0, 0), -1);
             EXPECT_EQ(usbapi_read_timeout(H().closed_usb, nullptr, 4, 0), -1);
         }},
        {"usbapi_read_timeout", "null buffer and zero size",
         [] {
             LiveUsb usb;
             EXPECT_EQ(usbapi_read_timeout(usb.device, nullptr, 4, 0), 0);
             EXPECT_EQ(usbapi_read_timeout(usb.device, buffer, 0, 0), 0);
         }},
        {"usbapi_read", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_read(nullptr, buffer, 4), -1);
             EXPECT_EQ(usbapi_read(H().closed_usb, buffer, 4), -1);
             EXPECT_EQ(usbapi_read(H().closed_usb, buffer, 0), -1);
         }},
        {"usbapi_pollout", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_pollout(nullptr, 0), -1);
             EXPECT_EQ(usbapi_pollout(H().closed_usb, 0), -1);
         }},
        {"usbapi_flush", "null and closed devices",
         [] {
             usbapi_flush(nullptr);
             usbapi_flush(H().closed_usb);
         }},
        {"usbapi_getinfo", "null and closed devices",
         [] {
             EXPECT_EQ(usbapi_getinfo(nullptr), nullptr);
             usbapi_info *info = usbapi_getinfo(H().closed_usb);
             ASSERT_NE(info, nullptr);
             EXPECT_EQ(info->vendor_id, kGoneVendor);
         }},
        {"usbapi_fd", "null device", [] { EXPECT_EQ(usbapi_fd(nullptr), -1); }},
        {"usb_plugout", "devices nothing has open",
         [] {
             // Returns 0 when no open channel matches, the same as when one was closed, so the
             // result does not tell the two apart.
             EXPECT_EQ(usb_plugout(99, 99), 0);
             EXPECT_EQ(usb_plugout(-1, -1), 0);
             EXPECT_EQ(usb_plugout(INT_MAX, INT_MIN), 0);
         }},
        {"usb_plugout", "device of a live channel closes it",
         [] {
             LiveUsb usb;
             // Finds the channel by bus and device number. The next line checks its state without
             // polling, so the close must be complete when this call returns. LiveUsb still has to
             // release the handle, and the simulated device stays plugged for later cases.
             EXPECT_EQ(usb_plugout(H().live->bus(), H().live->number()), 0);
             EXPECT_EQ(usbapi_isOpen(usb.device), 0);
         }},
    };
}

Cases ListingAndMonitorCases() {
    return {
        {"get_usb_devices", "malformed listing",
         [] {
             // The terminal is shared by all the cases, so the true listing is kept and put back
             // at the end; otherwise later look-ups would find no live device. No ASSERT may come
             // in between, as it would skip the restoring.
             const std::string good = H().terminal->ListingText();
             // The records arrive out of order, with an endpoint and an interface before any
             // device, and with counts that are negative or as large as INT_MAX. Memory must not
             // be sized or indexed from these counts unchecked.
             H().terminal->SetListingText(
                 "E:  Ad=81(I) Atr=03(Int.) MxPS=  64 Ivl=10ms\nI:  If#= 0 #EPs=-5\nC:  #Ifs=-1 Cfg#= 1\n"
                 "T:  Bus=01 Lev=05 Prnt=77 Port=-3 Cnt=01 Dev#=-1 MxCh=-9\nS:  Product=\nS:  Product=x\n"
                 "D:  Ver= 2.00 #Cfgs=-2\nC:* #Ifs= 2147483647 Cfg#= 1\nI:* If#= 0 #EPs=2147483647 "
                 "Driver=usbhid\n");
             // What the parser makes of this text is left open. It only has to return something
             // that free_usb_devices accepts, which includes null.
             free_usb_devices(get_usb_devices());
             H().terminal->SetListingText("");
             EXPECT_EQ(get_usb_devices(), nullptr);
             H().terminal->SetListingText(good);
         }},
        {"free_usb_devices", "null list", [] { free_usb_devices(nullptr); }},
        {"parse_usb_class_code", "codes outside the table",
         [] {
             // 4 shows that a small positive code can be absent from the table too. 256 is just
             // past one byte, and the rest are negative or extreme.
             for (int code : {4, -1, 256, INT_MAX, INT_MIN}) {
                 // The text is compared letter for letter, so the library's spelling and this
                 // check have to change together.
                 EXPECT_STREQ(parse_usb_class_code(code), "unkown") << code;
             }
         }},
        {"parse_usb_transfer_type", "types outside the table",
         [] {
             for (unsigned type : {5U, 255U, UINT_MAX}) {
                 EXPECT_STREQ(parse_usb_transfer_type(type), "unkown") << type;
             }
         }},
        {"linux_netlink_start_monitor", "no callbacks",
         [] {
             // A device of its own, on a free port, because the case closes its channel and the
             // live device must stay untouched.
             auto watched = H().terminal->Plug(HidOnPort(0x7777, 0x8888, "Watched", 3));
             usbapi_device *channel = usbapi_open_vid_pid_class(0x7777, 0x8888, 3);
             ASSERT_NE(channel, nullptr);
             EXPECT_EQ(linux_netlink_start_monitor(nullptr, nullptr), 0);
             // Starting a monitor that already runs is accepted and returns 0 again.
             EXPECT_EQ(linux_netlink_start_monitor(nullptr, nullptr), 0);
             // The length is given because the text contains zero bytes, and a string made from
             // the literal alone would end after "garbage". The four parts with their zeros make 8
             // + 14 + 14 + 9 = 45 bytes.
             H().terminal->SendUevent(std::string("garbage\0ACTION=remove\0SUBSYSTEM=usb\0BUSNUM=x\0", 45));
             // The monitor reads its messages in order: once it has handled the removal sent after
             // the garbage, it has read the garbage too, and lived on.
             H().terminal->SendUevent(torvi_test::RemoveMessage(*watched));
             EXPECT_TRUE(torvi_test::WaitClosed(channel)) << "the monitor stopped reading";
             // The monitor closed the channel but did not free it, so the handle still has to be
             // released here.
             usbapi_close(channel);
             EXPECT_EQ(linux_netlink_stop_monitor(), 0);
             H().terminal->Unplug(watched);
         }},
        {"linux_netlink_stop_monitor", "monitor not running",
         [] {
             // Stopping is harmless when nothing runs: both calls return 0.
             EXPECT_EQ(linux_netlink_stop_monitor(), 0);
             EXPECT_EQ(linux_netlink_stop_monitor(), 0);
         }},
    };
}

}  // namespace

// Must be called before the first case runs; later calls return at once. A closed handle can only
// be made from an open one, so the second device is plugged, opened on both layers and then
// unplugged.
void EnsureHandles() {
    if (g_handles != nullptr) return;
    auto *h = new Handles;
    h->terminal = std::make_unique<sim::Terminal>();
    h->live = h->terminal->Plug(HidOnPort(kLiveVendor, kLiveProduct, "Live", 0));
    h->serial = h->terminal->AddSerial(kSerialPath);
    auto gone = h->terminal->Plug(HidOnPort(kGoneVendor, kGoneProduct, "Gone", 1));
    // Taken while the device is still plugged, since the cases need its descriptor after it is
    // gone.
    h->gone = torvi_test::UsbDescriptor(*gone, torvi_test::HidMode(AL_REQUEST_HID));
    h->closed_io = io_open(&h->gone);
    h->closed_usb = usbapi_open_vid_pid_class(kGoneVendor, kGoneProduct, 3);
    EXPECT_NE(h->closed_io, nullptr);
    EXPECT_NE(h->closed_usb, nullptr);
    h->terminal->Unplug(gone);
    // Waits for both channels to close, up to 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && (io_isOpen(h->closed_io) != 0 || usbapi_isOpen(h->closed_usb) != 0); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The loop also ends when the time is up, so the state is checked once more.
    EXPECT_EQ(io_isOpen(h->closed_io), 0) << "the unplug did not close the channel";
    // Published last, so H() never gives out a half-built set. Code above this line has to go
    // through h.
    g_handles = h;
}

// Lets the other case files work on the same simulated terminal. It is subject to the same
// condition as H(): EnsureHandles comes first.
sim::Terminal &SimTerminal() {
    return *H().terminal;
}

// Joins the five families into one list in the order they are named here. The cases are only built
// at this point, so it may be called before EnsureHandles.
Cases DeviceCoreCases() {
    Cases out;
    for (Cases (*family)() : {RegistryCases, IoCases, SerialCases, UsbCases, ListingAndMonitorCases}) {
        Cases part = family();
        // Moves the cases out of part instead of copying their lambdas; part is discarded right
        // after.
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

}  // namespace badinput
