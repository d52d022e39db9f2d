// The families on the emulated board's own USB stack: each peripheral is a configfs gadget behind
// dummy_hcd, served by the same device model as on the simulated terminal, and the library meets the
// kernel's usbhid/hidraw and usblp, its listing in debugfs, its sysfs and its uevents. The host
// script fails the run on any kernel report (KASAN, lockdep, WARN, hung task) as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/gadget.h"
#include "sim/models/card_readers.h"
#include "sim/models/coprocessor.h"
#include "sim/models/customer_display.h"
#include "sim/models/label_printer_board.h"
#include "sim/models/label_scale_board.h"
#include "sim/models/receipt_printer.h"
#include "sim/models/rfid_reader.h"
#include "tests/labelscale/label_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What the library lists for one device: the interfaces' nodes and the device number.
struct Listed {
    std::vector<std::string> nodes;
    int device = 0;
};

Listed listing_of(std::uint16_t vendor, std::uint16_t product) {
    Listed out;
    usbapi_info *list = usbapi_enumerate(vendor, product);
    for (usbapi_info *i = list; i != nullptr; i = i->next) {
        out.nodes.emplace_back(i->node != nullptr ? i->node : "");
        out.device = i->device;
    }
    usbapi_free_enumeration(list);
    return out;
}

class BoardUsb : public ::testing::Test {
  protected:
    sim::GadgetBus bus_;
};

// The label scale board's USB identity as a cdc-acm serial line instead of its printer-class
// interface.
sim::UsbDeviceSpec AsCdcAcm(sim::UsbDeviceSpec desc) {
    sim::InterfaceSpec comm;
    comm.cls = 2;
    comm.subclass = 2;
    comm.protocol = 1;
    sim::InterfaceSpec data;
    data.number = 1;
    data.cls = 10;
    desc.configs[0].interfaces = {comm, data};
    return desc;
}

AL_Device SerialLine(const std::string &node) {
    AL_Device line{};
    line.kind = AL_DEVICE_SERIAL;
    std::strncpy(line.info.serial.path, node.c_str(), sizeof line.info.serial.path - 1);
    line.info.serial.baud = 57600;
    return line;
}

std::string WriteFile(const std::string &name, const Bytes &bytes) {
    const std::string path = "/tmp/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 256 + 1);
    return bytes;
}

// The display's commands reach the model through the kernel's raw HID node, with replies padded to
// their reports' sizes; an unplug closes the family, and the replugged display, with a new device
// number, opens again.
TEST_F(BoardUsb, CustomerDisplayCommandsUnplugAndReplug) {
    auto display = bus_.Plug(sim::CustomerDisplaySpec());
    auto &model = display->Attach<sim::CustomerDisplayModel>(0, 0);
    const Listed listed = listing_of(sim::kDisplayVendorId, sim::kDisplayProductId);
    EXPECT_THAT(listed.nodes, ::testing::ElementsAre(display->host_node(0)));
    EXPECT_EQ(listed.device, display->number());

    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    const std::uint8_t text[] = {'T', 'O', 'T', 'A', 'L', ' ', '1', '2', '.', '5', '0'};
    EXPECT_EQ(AL_CDx_WriteMsg(text, sizeof text), 0);
    EXPECT_EQ(AL_CDx_SetBacklight(1), 0);
    // A whole screen: image blocks in the largest reports.
    const sim::DisplayGeometry &g = sim::display_geometry(0);
    Bytes image(static_cast<std::size_t>(g.height) * g.row_bytes());
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    EXPECT_EQ(AL_CDx_WriteDotMatrix(image.data(), static_cast<int>(image.size())), 0);
    const sim::DisplayPanel panel = model.Panel();
    EXPECT_EQ(panel.text(), "TOTAL 12.50");
    EXPECT_TRUE(panel.backlight());
    EXPECT_EQ(panel.image_rows_written(), g.height);
    for (const sim::DisplayRequest &r : model.DisplayRequests()) EXPECT_TRUE(r.valid) << r.fault;

    // A reply that arrives just after its time-out is missed; the next command's write discards it
    // and gets its own.
    model.InjectFault({sim::FaultKind::LateReply, 1, 350ms});
    EXPECT_EQ(AL_CDx_Clear(), -2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(AL_CDx_Clear(), 0);

    const int first = display->number();
    display->Unplug();
    EXPECT_TRUE(eventually([] { return AL_CDx_Clear() == -3; })) << "the unplug was not noticed";
    EXPECT_TRUE(listing_of(sim::kDisplayVendorId, sim::kDisplayProductId).nodes.empty());
    display->Replug();
    EXPECT_NE(display->number(), first);
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);
    EXPECT_EQ(AL_CDx_Close(), 0);
}

// A receipt on the printer-class channel with the status thread following it on the HID one, then a
// printer that stops taking data: usblp blocks the write, and the printout fails within the write
// bound instead of holding the print lock.
TEST_F(BoardUsb, ReceiptPrinterPrintsAndAStalledPrinterFailsThePrintout) {
    auto device = bus_.Plug(sim::ReceiptPrinterSpec());
    auto printer = std::make_shared<sim::ReceiptPrinter>(576);
    device->Attach<sim::PrinterStatusModel>(sim::kStatusInterface, printer);
    device->Attach<sim::PrintChannelModel>(sim::kPrintInterface, printer);

    ASSERT_EQ(AL_Printer_Open(1, nullptr), 0);
    EXPECT_TRUE(printer->WaitForCommands(1, 2s)) << "ESC @ at open";
    const Bytes image(static_cast<std::size_t>(72) * 100, 0x3C);
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), 0);
    EXPECT_EQ(AL_Printer_Cut(), 0);
    ASSERT_TRUE(eventually([&] { return printer->Receipts().size() == 1; })) << "the cut never came";
    EXPECT_EQ(printer->Receipts().front().rows, 100);

    printer->SetSilent(true);
    printer->HoldAfterRasterBlocks(1, 60s);
    const Bytes long_image(static_cast<std::size_t>(200) * 1728, 0x0F);
    auto printing = std::async(std::launch::async, [&long_image] {
        return AL_Printer_PrintDot(long_image.data(), static_cast<unsigned>(long_image.size()));
    });
    ASSERT_TRUE(printer->WaitHeld(10s));
    if (printing.wait_for(30s) != std::future_status::ready) {
        printer->Release();
        FAIL() << "the printout waited for the printer without limit";
    }
    EXPECT_EQ(printing.get(), -2);
    printer->Release();
    EXPECT_EQ(AL_Printer_Close(), 0);
}

// Two readers at once, each on a bus of its own. The families of the short-report scheme share the
// first HID device listed: the iButton reader on the first bus while it is there, then, after its
// unplug, the magnetic card reader.
TEST_F(BoardUsb, IButtonAndMagneticCardReadersOnTwoBuses) {
    auto ibutton = bus_.Plug(sim::IButtonReaderSpec());
    auto &keys = ibutton->Attach<sim::IButtonReaderModel>(0);
    auto magcard = bus_.Plug(sim::MagcardReaderSpec());
    auto &cards = magcard->Attach<sim::MagcardReaderModel>(0);
    EXPECT_NE(ibutton->bus(), magcard->bus());
    EXPECT_EQ(listing_of(sim::kIButtonVendorId, sim::kIButtonProductId).nodes.size(), 1u);
    EXPECT_THAT(listing_of(sim::kMagcardVendorId, sim::kMagcardProductId).nodes,
                ::testing::ElementsAre(magcard->host_node(0)));

    ASSERT_EQ(AL_IButton_Open(nullptr), 0);
    keys.Touch({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    Bytes id(8, 0xEE);
    ASSERT_EQ(AL_IButton_Read(id.data()), 0);
    EXPECT_THAT(id, ::testing::ElementsAre(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF));
    keys.Release();
    EXPECT_EQ(AL_IButton_Read(id.data()), -1) << "no key";
    ibutton->Unplug();
    EXPECT_TRUE(eventually([] { return AL_IButton_Read(nullptr) == -3; })) << "the unplug was not noticed";
    EXPECT_EQ(AL_IButton_Close(), 0);

    ASSERT_EQ(AL_Magcard_Open(nullptr), 0);
    Bytes data(37, 0xEE);
    EXPECT_EQ(AL_Magcard_Read(data.data()), -1) << "no card: all-zero data";
    Bytes swiped(37);
    for (std::size_t i = 0; i < swiped.size(); ++i) swiped[i] = static_cast<std::uint8_t>('0' + i % 10);
    cards.Swipe(swiped);
    ASSERT_EQ(AL_Magcard_Read(data.data()), 0);
    EXPECT_EQ(data, swiped);
    EXPECT_EQ(AL_Magcard_Close(), 0);
}

// A card found, selected, authenticated, written and read back, then issued to a user with the
// record enciphered on the wire; an unplug in the middle of use closes the family, and the reader
// plugged in again is configured again.
TEST_F(BoardUsb, RfidCardDialogueAndCardIssuing) {
    auto device = bus_.Plug(sim::RfidReaderSpec());
    auto &reader = device->Attach<sim::RfidReaderModel>(0);
    reader.Present({0x3A, 0x5C, 0x7E, 0x91});
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);

    rfid_card card{};
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(card.serial, ::testing::ElementsAre(0x3A, 0x5C, 0x7E, 0x91));
    ASSERT_EQ(AL_Rfid_Select(card), 0);
    ASSERT_EQ(AL_Rfid_Auth(1, 0x60, nullptr), 0);
    const Bytes text = {'t', 'o', 'r', 'v', 'i', ' ', 'c', 'a', 'r', 'd', 0, 1, 2, 3, 4, 0xFF};
    ASSERT_EQ(AL_Rfid_WriteBlock(6, text.data()), 0);
    Bytes block(16);
    ASSERT_EQ(AL_Rfid_ReadBlock(6, block.data()), 0);
    EXPECT_EQ(block, text);

    rfid_user_number number{};
    std::memcpy(number.number, "1234567", 7);
    ASSERT_EQ(AL_Rfid_User_Publish(number, 2, 12.34F, 1), 0);
    EXPECT_EQ(AL_Rfid_User_Read(), 0);
    EXPECT_EQ(AL_Rfid_User_Return(), 0);
    EXPECT_EQ(reader.CorruptEnciphered(), 0);

    device->Unplug();
    EXPECT_TRUE(eventually([] { return AL_Rfid_Buzzer() == -3; })) << "the unplug was not noticed";
    device->Replug();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), 0);
    EXPECT_EQ(reader.Log().configured, 2) << "configured again after the replug";
    EXPECT_EQ(AL_Rfid_Close(), 0);
}

// The label scale board on its printer-class interface and, as a serial line, on cdc-acm (the model
// serves the gadget's serial port, the library opens the host's "/dev/ttyACMn"): the link's commands
// reach the board and its weight reports come back.
TEST_F(BoardUsb, LabelScaleBoardOverThePrinterClassAndOverCdcAcm) {
    for (const bool acm : {false, true}) {
        SCOPED_TRACE(acm ? "cdc-acm" : "printer class");
        auto device = bus_.Plug(acm ? AsCdcAcm(sim::LabelScaleBoardSpec()) : sim::LabelScaleBoardSpec());
        auto &board = device->Attach<sim::LabelScaleBoardModel>(0);
        AL_Device line = SerialLine(device->host_node(0));
        ASSERT_EQ(AL_OpScale_Open(acm ? &line : nullptr), 0);
        board.Put(1500);
        EXPECT_EQ(AL_OpScale_Tare(), 0);
        EXPECT_TRUE(eventually([&] { return board.Tare() == 1500; })) << board.Tare();
        EXPECT_EQ(AL_OpScale_OpenDrawer(), 0);
        EXPECT_EQ(board.DrawerOpenings(), 1);
        EXPECT_EQ(AL_OpScale_OpenLight(1), 0);
        EXPECT_EQ(board.Light(), 1);
        EXPECT_EQ(AL_OpScale_Close(), 0);
    }
}

// The label printer of the board on its printer-class interface and over cdc-acm: a format loaded
// and a label printed from it in blocks, the board's information read back, and, on the printer
// class, a label printer whose board is unplugged and plugged again.
TEST_F(BoardUsb, LabelPrinterOverThePrinterClassAndOverCdcAcm) {
    const std::string path = WriteFile(
        "fmt3",
        labeltest::format_file(3, {{1, 1}, {1, 2}, {6, 2}, {8, 5}, {10, 64}, {1, 9}, {6, 4}, {12, 1}}));
    const std::string long_text(300, 'x');
    LabelData data{};
    data.text1[0] = "Apples";
    data.text1[1] = "1.99";
    data.number6[1] = -250;
    data.number8 = 1234;
    data.text10[63] = long_text.c_str();
    for (const bool acm : {false, true}) {
        SCOPED_TRACE(acm ? "cdc-acm" : "printer class");
        sim::UsbDeviceSpec desc = sim::LabelScaleBoardSpec("LP000001");
        auto device = bus_.Plug(acm ? AsCdcAcm(desc) : desc);
        auto printer = std::make_shared<sim::LabelPrinterBoard>();
        auto &board = device->Attach<sim::LabelScaleBoardModel>(0);
        board.SetStreaming(false);
        board.SetExtension(printer);
        AL_Device line = SerialLine(device->host_node(0));
        ASSERT_EQ(AL_LabelPrinter_Open(acm ? &line : nullptr), 0);
        ASSERT_EQ(AL_LabelPrinter_LoadFormat(path.c_str()), 3);
        ASSERT_EQ(AL_LabelPrinter_Print(3, data), 0);
        ASSERT_TRUE(printer->WaitForLabels(1, 5s));
        const sim::PrintedLabel label = printer->Labels()[0];
        EXPECT_EQ(label.fault, "");
        EXPECT_THAT(label.elements,
                    ::testing::ElementsAre(sim::LabelElement{0, 0, "4"}, sim::LabelElement{1, 1, "Apples"},
                                           sim::LabelElement{1, 2, "1.99"}, sim::LabelElement{6, 2, "-250"},
                                           sim::LabelElement{8, 5, "1234"},
                                           sim::LabelElement{10, 64, long_text}, sim::LabelElement{1, 9, ""},
                                           sim::LabelElement{6, 4, ""}, sim::LabelElement{12, 1, ""}));
        const auto transfers = printer->Transfers();
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_THAT(transfers[0].sizes, ::testing::ElementsAre(256, 135)) << "391 bytes in two blocks";
        EXPECT_EQ(AL_LabelPrinter_Feed(), 0);
        MsbInfo info{};
        EXPECT_EQ(AL_LabelPrinter_GetMSBInfo(&info), 0);

        if (!acm) {
            device->Unplug();
            EXPECT_TRUE(eventually([] { return AL_LabelScale_isOpen() == 0; }))
                << "the unplug was not noticed";
            device->Replug();
        }
        EXPECT_EQ(AL_LabelPrinter_Close(), 0);
        if (!acm) {
            ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0) << "the replugged board";
            EXPECT_EQ(AL_LabelPrinter_Close(), 0);
        }
    }
}

// What the application's hot-plug callbacks see of the kernel's own uevents: the device's "add"
// with its bus, number and name, its "remove" at the unplug, and the replugged device's "add" with its
// new number, in that order; the interfaces' and drivers' messages do not reach them.
struct PlugEvent {
    bool added;
    int bus;
    int device;
    std::string name;
    bool operator==(const PlugEvent &) const = default;
};
std::mutex g_events_lock;
std::condition_variable g_events_changed;
std::vector<PlugEvent> g_events;
void Record(bool added, int bus, int device, const char *name) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back({added, bus, device, name != nullptr ? name : "(none)"});
    g_events_changed.notify_all();
}
void RecordIn(int bus, int device, const char *name) {
    Record(true, bus, device, name);
}
void RecordOut(int bus, int device, const char *name) {
    Record(false, bus, device, name);
}

void PrintTo(const PlugEvent &e, std::ostream *out) {
    *out << (e.added ? "add " : "remove ") << e.bus << ":" << e.device << " " << e.name;
}

TEST_F(BoardUsb, HotPlugMonitorSeesTheKernelsUevents) {
    ASSERT_EQ(linux_netlink_start_monitor(RecordIn, RecordOut), 0);
    auto device = bus_.Plug(sim::IButtonReaderSpec());
    const int bus = device->bus(), first = device->number();
    const std::string name = std::to_string(bus) + "-1";
    device->Unplug();
    device->Replug();
    const int second = device->number();
    const std::vector<PlugEvent> expected = {
        {true, bus, first, name}, {false, bus, first, name}, {true, bus, second, name}};
    {
        std::unique_lock<std::mutex> hold(g_events_lock);
        g_events_changed.wait_for(hold, 5s, [] { return g_events.size() >= 3; });
    }
    std::this_thread::sleep_for(200ms);  // nothing else follows
    EXPECT_EQ(linux_netlink_stop_monitor(), 0);
    std::lock_guard<std::mutex> hold(g_events_lock);
    EXPECT_EQ(g_events, expected);
}

// The firmware update on the board's USB stack: 0x9700 makes the co-processor leave as one device
// and come back as its boot device, which the kernel lists before usbhid has made its raw HID node;
// the library finds it, sends the image in numbered blocks (a refused one again), and the
// co-processor, back with its new firmware, answers commands again. Then the boot device unplugged
// in the middle of a transfer ends it.
TEST_F(BoardUsb, CoprocessorFirmwareUpdateThroughItsBootDevice) {
    auto board = std::make_unique<sim::CoprocessorBoard>(bus_, sim::CoprocessorBoard::Options{});
    const int running = board->gadget()->number();
    EXPECT_EQ(AL_BuzzerOn(), 0);
    const Bytes image = Pattern(1000);
    board->RefuseBlock(1, 1);
    ASSERT_EQ(AL_UpdateFirmware(WriteFile("update.bin", image).c_str(), nullptr), 0);
    EXPECT_EQ(AL_GetDownloadProgress(), 100);
    ASSERT_TRUE(board->in_boot_loader());
    EXPECT_NE(board->gadget()->number(), running) << "the boot device is a device of its own";
    EXPECT_EQ(board->Announced(), 4u);
    Bytes expected = image;
    expected.resize(1024, 0);
    EXPECT_EQ(board->Image(), expected);
    EXPECT_THAT(board->BlockNumbers(), ::testing::ElementsAre(0, 1, 2, 3));
    for (const sim::KespRequest &r : board->Requests()) EXPECT_TRUE(r.valid) << r.fault;

    // The boot loader starts the new firmware: the co-processor comes back.
    board.reset();
    board = std::make_unique<sim::CoprocessorBoard>(bus_, sim::CoprocessorBoard::Options{});
    EXPECT_TRUE(eventually([] { return AL_BuzzerOn() == 0; })) << "the co-processor was not found again";

    board->UnplugAtBlock(2);
    EXPECT_THAT(AL_UpdateFirmware(WriteFile("update.bin", Pattern(1024)).c_str(), nullptr),
                ::testing::AnyOf(-2, -3));
    EXPECT_EQ(AL_GetDownloadProgress(), 50);
    EXPECT_EQ(AL_BuzzerOn(), -3);
}

}  // namespace
