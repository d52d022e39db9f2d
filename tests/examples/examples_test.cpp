// The till examples on the simulated terminal: the total on the display, the receipt on paper, the
// drawer opened; and a clear failure when a device is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "run_tool.h"
#include "sim/models/customer_display.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"

namespace {

using namespace std::chrono_literals;
using tooltest::RunTool;
using tooltest::ToolRun;

// Each test runs once for each till program, whose path is the parameter. SetUp makes a new
// directory with the receipt image in it and TearDown removes both. The tests plug simulated
// devices, run the program through RunTool, and compare its status and output; the full run also
// checks what the devices recorded.
class TillExample : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array.
        char pattern[] = "/tmp/torvi-till-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        receipt_ = dir_ + "/receipt.bmp";
        // A receipt of black bars as the till's layout might draw it: 576 dots wide, 1 bit.
        ASSERT_EQ(std::system(("convert -size 576x60 xc:white -fill black -draw 'rectangle 20,10 555,29' "
                               "-monochrome BMP3:" +
                               receipt_)
                                  .c_str()),
                  0);
    }
    void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

    std::string dir_;
    std::string receipt_;
};

TEST_P(TillExample, ShowsTheTotalPrintsTheReceiptAndOpensTheDrawer) {
    sim::Terminal terminal;
    sim::UsbDeviceSpec printer_spec = sim::ReceiptPrinterSpec();
    printer_spec.port = sim::kAnyPort;
    sim::ReceiptPrinterDevice printer = sim::PlugReceiptPrinter(terminal, 576, printer_spec);
    sim::UsbDeviceSpec display_spec = sim::CustomerDisplaySpec();
    display_spec.port = sim::kAnyPort;
    auto display_device = terminal.Plug(display_spec);
    auto &display = terminal.Attach<sim::CustomerDisplayModel>(*display_device, 0, 0);

    const ToolRun run = RunTool(GetParam(), {receipt_, "12.30"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "TOTAL 12.30 shown, receipt printed, drawer opened\n");
    EXPECT_EQ(display.Panel().text(), "TOTAL 12.30");
    // The next line takes element 0, so a wait that fails has to end the test here.
    ASSERT_TRUE(printer.printer->WaitForReceipts(1, 10s));
    const sim::Receipt receipt = printer.printer->Receipts()[0];
    // Both corners of the rectangle are inclusive: columns 20 to 555 are 536 dots and rows 10 to
    // 29 are 20, which makes 10720 dark dots. The dot at column 19 lies just left of the bar, so a
    // shifted or inverted image fails.
    EXPECT_EQ(receipt.dark_dots(), 536 * 20);
    EXPECT_TRUE(receipt.dot(20, 10));
    EXPECT_FALSE(receipt.dot(19, 10));
    EXPECT_GE(receipt.rows, 60 + 48);
    // The drawer pulse comes last; the printer may still be taking it when the program has ended.
    auto pulsed = [&printer] {
        const auto commands = printer.printer->Commands();
        return std::any_of(commands.begin(), commands.end(), [](const sim::PrintCommand &c) {
            return c.kind == sim::PrintCommandKind::DrawerPulse;
        });
    };
    // The commands are searched before each wait, so a pulse already recorded needs none. A wait
    // that fails ends the loop, and the check below then reports the missing pulse.
    for (std::size_t n = 1; !pulsed() && printer.printer->WaitForCommands(n, 10s); ++n) {
    }
    EXPECT_TRUE(pulsed());
}

TEST_P(TillExample, SaysWhenADeviceIsMissing) {
    sim::Terminal terminal;
    sim::UsbDeviceSpec display_spec = sim::CustomerDisplaySpec();
    auto display_device = terminal.Plug(display_spec);
    terminal.Attach<sim::CustomerDisplayModel>(*display_device, 0, 0);
    // Only the display is plugged, so the printer is the missing device.
    const ToolRun run = RunTool(GetParam(), {receipt_});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, TillExample, testing::Values(TILL_C, TILL_CPP),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param).find("cpp") != std::string::npos ? "Cpp" : "C";
                         });

}  // namespace
