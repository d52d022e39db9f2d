// Bad-input cases of the receipt printer family: before any open, with null or out-of-range
// arguments, and after its device was unplugged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "TorviPeripheral.h"
#include "badinput/handles.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"

namespace badinput {
namespace {

using namespace std::chrono_literals;

// A receipt printer on its own port, opened in printer mode, for the cases that need one.
struct OpenPrinter {
    // Kept for the whole case, because the destructor and the unplug case both need its device.
    sim::ReceiptPrinterDevice plugged;
    // The printer is looked up by its serial in the device list, so that the open names this one
    // and does not depend on what else is plugged.
    OpenPrinter() {
        sim::UsbDeviceSpec desc = sim::ReceiptPrinterSpec("RPBAD");
        desc.port = 6;
        plugged = sim::PlugReceiptPrinter(SimTerminal(), 576, desc);
        AL_Device *list = AL_GetUSBDeviceList();
        // Stays null if the serial is not listed. The open is then not tied to a device, and the
        // expectation on its result is the one check made.
        AL_Device *mine = nullptr;
        for (AL_Device *d = list; d != nullptr; d = d->next) {
            if (std::string(d->info.usb.serial) == "RPBAD") mine = d;
        }
        EXPECT_EQ(AL_Printer_Open(1, mine), 0);
        // The list is freed after the open, because the chosen entry is part of it.
        AL_FreeDeviceList(list);
    }
    ~OpenPrinter() {
        // Closing comes before unplugging. It also works when a case has already lost the printer,
        // as closing without an open one returns 0.
        AL_Printer_Close();
        SimTerminal().Unplug(plugged.device);
    }
    // A copy would close and unplug the same printer twice.
    OpenPrinter(const OpenPrinter &) = delete;
    OpenPrinter &operator=(const OpenPrinter &) = delete;
};

}  // namespace

Cases PrinterCases() {
    // Both variables are static so that the lambdas can use them without a capture.
    static const uint8_t bytes[64] = {0x1B, 0x40};
    static uint8_t out = 0;
    return {
        {"AL_Printer_Open", "no printer attached, unsupported type",
         [] {
             // With no printer attached the type makes no difference: 0 and INT_MIN both give -5.
             // The failed opens leave no dot width behind, so it still reads -1.
             EXPECT_EQ(AL_Printer_Open(0, nullptr), -5);
             EXPECT_EQ(AL_Printer_Open(INT_MIN, nullptr), -5);
             EXPECT_EQ(AL_Printer_DotWidth(), -1);
         }},
        {"AL_Printer_Close", "not open", [] { EXPECT_EQ(AL_Printer_Close(), 0); }},
        {"AL_Printer_Init", "not open", [] { EXPECT_EQ(AL_Printer_Init(), -3); }},
        {"AL_Printer_setDotWidth", "unsupported types",
         [] {
             EXPECT_EQ(AL_Printer_setDotWidth(-1), -1);
             EXPECT_EQ(AL_Printer_setDotWidth(INT_MAX), -1);
         }},
        {"AL_Printer_DotWidth", "not open", [] { EXPECT_EQ(AL_Printer_DotWidth(), -1); }},
        {"AL_Printer_Status", "not open", [] { EXPECT_EQ(AL_Printer_Status(), 5); }},
        {"AL_Printer_RtStatus", "not open", [] { EXPECT_EQ(AL_Printer_RtStatus(), 0); }},
        {"AL_Drawer_Status", "not open", [] { EXPECT_EQ(AL_Drawer_Status(), 2); }},
        {"AL_Printer_Cancle", "not open", [] { EXPECT_EQ(AL_Printer_Cancle(), -3); }},
        {"createPrinterStatusThread", "started twice",
         [] {
             EXPECT_EQ(createPrinterStatusThread(), 0);
             // A second start reports success like the first, and one destroy follows for both. It
             // must happen here, as the next entry expects to find no status thread.
             EXPECT_EQ(createPrinterStatusThread(), 0);
             EXPECT_EQ(destroyPrinterStatusThread(), 0);
         }},
        {"destroyPrinterStatusThread", "no status thread",
         [] { EXPECT_EQ(destroyPrinterStatusThread(), -3); }},
        {"AL_Printer_Cut", "not open", [] { EXPECT_EQ(AL_Printer_Cut(), -3); }},
        {"AL_Printer_HalfCut", "not open", [] { EXPECT_EQ(AL_Printer_HalfCut(), -3); }},
        {"AL_Printer_SetSpeed", "not open, speeds out of range",
         [] {
             // This call has to come before the printer is opened: the closed state wins over the
             // bad speed and gives -3. With the printer open the same speed gives -6.
             EXPECT_EQ(AL_Printer_SetSpeed(INT_MIN), -3);
             OpenPrinter printer;
             EXPECT_EQ(AL_Printer_SetSpeed(3), -6);
             EXPECT_EQ(AL_Printer_SetSpeed(INT_MIN), -6);
         }},
        {"AL_Printer_OpenDrawer", "not open", [] { EXPECT_EQ(AL_Printer_OpenDrawer(), -3); }},
        {"AL_Printer_PrintDot", "null image, zero size, not open",
         [] {
             // Here the arguments are checked before the printer, so null and zero give -6 even
             // while it is closed. The huge size passes that check and meets the closed printer.
             // It must not be tried on an open one, as the array has 64 bytes.
             EXPECT_EQ(AL_Printer_PrintDot(nullptr, 72), -6);
             EXPECT_EQ(AL_Printer_PrintDot(bytes, 0), -6);
             EXPECT_EQ(AL_Printer_PrintDot(bytes, UINT_MAX), -3);
         }},
        {"AL_Printer_Feed", "not open, line counts that give no or too many rows",
         [] {
             // One line is a valid count, so -3 comes from the closed printer. Once it is open, 0
             // and INT_MIN give no rows and INT_MAX gives too many, all refused with -6.
             EXPECT_EQ(AL_Printer_Feed(1), -3);
             OpenPrinter printer;
             EXPECT_EQ(AL_Printer_Feed(0), -6);
             EXPECT_EQ(AL_Printer_Feed(INT_MIN), -6);
             EXPECT_EQ(AL_Printer_Feed(INT_MAX), -6);
         }},
        {"AL_Printer_PrintBmpFile", "null path; missing file, not open and open",
         [] {
             EXPECT_EQ(AL_Printer_PrintBmpFile(nullptr), -6);
             // A missing file gives -1 both without and with a printer, so the closed state does
             // not hide it.
             EXPECT_EQ(AL_Printer_PrintBmpFile("/tmp/torvi-badinput-missing/none.bmp"), -1);
             OpenPrinter printer;
             EXPECT_EQ(AL_Printer_PrintBmpFile("/tmp/torvi-badinput-missing/none.bmp"), -1);
         }},
        {"SaveLogData", "null data, zero length",
         [] {
             // The file itself is made in the working directory; only these two calls leave it empty.
             const std::string cwd = std::filesystem::current_path();
             // A directory of its own keeps an earlier log out of the size check below.
             const std::string dir = std::filesystem::temp_directory_path() / "torvi-badinput-savelog";
             std::filesystem::create_directories(dir);
             // ASSERT ends the case here if the change fails; otherwise the log would be made in
             // the old working directory.
             ASSERT_EQ(chdir(dir.c_str()), 0);
             EXPECT_EQ(SaveLogData(nullptr, 4, 0), -1);
             EXPECT_EQ(SaveLogData(bytes, 0, 1), -1);
             EXPECT_EQ(SaveLogData(bytes, INT_MIN, 1), -1);
             // This also proves that the file was made, because file_size throws when there is
             // none.
             EXPECT_EQ(std::filesystem::file_size("prnbufdata.log"), 0u);
             // The old working directory is restored first, so that the process does not stand in
             // the directory being removed.
             ASSERT_EQ(chdir(cwd.c_str()), 0);
             std::filesystem::remove_all(dir);
         }},
        {"SaveCurTime", "no arguments", [] { EXPECT_EQ(SaveCurTime(), 0); }},
        {"AL_Epson_Open", "no printer attached", [] { EXPECT_EQ(AL_Epson_Open(1, nullptr), -5); }},
        {"AL_Epson_Close", "not open", [] { EXPECT_EQ(AL_Epson_Close(), 0); }},
        {"AL_Epson_Feed", "not open", [] { EXPECT_EQ(AL_Epson_Feed(INT_MIN), -3); }},
        {"AL_Epson_HalfCut", "not open", [] { EXPECT_EQ(AL_Epson_HalfCut(), -3); }},
        {"AL_Epson_Cut", "not open", [] { EXPECT_EQ(AL_Epson_Cut(), -3); }},
        {"AL_Epson_CmdData", "null data, zero and negative length",
         [] {
             EXPECT_EQ(AL_Epson_CmdData(nullptr, 2), -6);
             EXPECT_EQ(AL_Epson_CmdData(bytes, 0), -6);
             EXPECT_EQ(AL_Epson_CmdData(bytes, INT_MIN), -6);
             // Valid arguments get past the -6 checks and reach the closed printer.
             EXPECT_EQ(AL_Epson_CmdData(bytes, 2), -3);
         }},
        {"AL_Epson_Status", "not open", [] { EXPECT_EQ(AL_Epson_Status(), 5); }},
        {"AL_Epson_GetStatus", "null command or answer, zero and negative length",
         [] {
             EXPECT_EQ(AL_Epson_GetStatus(bytes, 3, nullptr), -6);
             EXPECT_EQ(AL_Epson_GetStatus(nullptr, 3, &out), -6);
             EXPECT_EQ(AL_Epson_GetStatus(bytes, 0, &out), -6);
             EXPECT_EQ(AL_Epson_GetStatus(bytes, INT_MIN, &out), -6);
             // A closed printer is reported as status 5, as AL_Epson_Status does, and not as -3.
             EXPECT_EQ(AL_Epson_GetStatus(bytes, 3, &out), 5);
         }},
        {"AL_Printer_Init", "printer unplugged while open",
         [] {
             OpenPrinter printer;
             EXPECT_EQ(AL_Printer_Init(), 0);
             SimTerminal().Unplug(printer.plugged.device);
             int result = 0;
             // The loss may take a moment to show, so the call is repeated up to 200 times 10 ms
             // apart, about 2 seconds, until it gives -3.
             for (int i = 0; i < 200 && (result = AL_Printer_Init()) != -3; ++i)
                 std::this_thread::sleep_for(10ms);
             EXPECT_EQ(result, -3);
             // After the loss the library answers as if nothing had been opened. The last check
             // expects the code for a missing status thread, so none may outlive the printer.
             EXPECT_EQ(AL_Printer_DotWidth(), -1);
             EXPECT_EQ(AL_Printer_Cut(), -3);
             EXPECT_EQ(destroyPrinterStatusThread(), -3);
         }},
    };
}

}  // namespace badinput
