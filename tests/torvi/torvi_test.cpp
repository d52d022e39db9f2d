// The torvi command run as a person runs it, inside the simulated terminal: its output, its JSON and
// its exit status per verb, and what the simulated devices received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "sim/models/card_readers.h"
#include "sim/models/coprocessor.h"
#include "sim/models/customer_display.h"
#include "sim/models/hid_peripheral.h"
#include "sim/models/label_printer_board.h"
#include "sim/models/label_scale_board.h"
#include "sim/models/power_supply.h"
#include "sim/models/receipt_printer.h"
#include "sim/models/rfid_reader.h"
#include "sim/terminal.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tooltest::RunTool;
using tooltest::ToolRun;
using Kind = sim::PrintCommandKind;

// Retries `done` until it holds or the limit passes.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    // The condition is tried before the clock is read, so it is tested at least once even with a
    // limit of zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs the built command to its end with no wrapper; the default limit of Finish applies.
ToolRun torvi(const std::vector<std::string> &args) {
    return RunTool(TORVI_PROGRAM, args);
}

json parse(const ToolRun &run) {
    return json::parse(run.out);  // throws, failing the test, on anything but one JSON document
}

// Puts the option in front of the verb. Other tests place it after the verb, so both positions are
// covered.
std::vector<std::string> with_json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return args;
}

// A folder under /tmp made on first use and removed, with all it holds, when the test ends.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    // Two copies would hold the same path, and the first to go would remove the folder under the
    // other.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    ~ScratchFolder() {
        // An empty path means no folder was ever made, and there is nothing to remove.
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string &Path() {
        if (path_.empty()) {
            // An array and not a pointer to a literal, because mkdtemp writes the chosen name into
            // it.
            char pattern[] = "/tmp/torvi-test-XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                throw std::runtime_error("cannot make a scratch folder under /tmp");
            }
            path_ = pattern;
        }
        return path_;
    }

  private:
    std::string path_;
};

// Gives each test a terminal of its own, with nothing plugged in by the fixture. Tests plug
// simulated devices into it, run the real program and compare its output with what the device
// models recorded.
class TorviTest : public ::testing::Test {
  protected:
    void SetUp() override { terminal_ = std::make_unique<sim::Terminal>(); }
    // The terminal is taken down here, before the fixture's members go; a derived fixture can
    // release what refers to it first and then call this.
    void TearDown() override { terminal_.reset(); }

    sim::ReceiptPrinterDevice PlugPrinter(const std::string &serial = "RP000001") {
        sim::UsbDeviceSpec desc = sim::ReceiptPrinterSpec(serial);
        // Any free port will do, so a test can plug several printers; the resulting name has to be
        // asked of the device.
        desc.port = sim::kAnyPort;
        // 576 is the paper width in dots that the printing tests expect of a receipt.
        return sim::PlugReceiptPrinter(*terminal_, 576, desc);
    }
    // Returns the model, whose panel the tests read. Those that also need the device's name or
    // node pass a pointer to receive it.
    sim::CustomerDisplayModel &PlugDisplay(std::shared_ptr<sim::UsbDevice> *device = nullptr) {
        sim::UsbDeviceSpec desc = sim::CustomerDisplaySpec();
        desc.port = sim::kAnyPort;
        auto dev = terminal_->Plug(desc);
        if (device != nullptr) {
            *device = dev;
        }
        return terminal_->Attach<sim::CustomerDisplayModel>(*dev, 0, 0);
    }
    // A folder of the test's own for pictures and command files, removed with the test.
    std::string Scratch() { return scratch_.Path(); }

    std::unique_ptr<sim::Terminal> terminal_;
    ScratchFolder scratch_;
};

// Expected names, numbers and node paths are taken from the simulated devices, because the ports
// were left open when plugging. The fixed texts are the ones the specification of the device
// gives.
TEST_F(TorviTest, ListShowsTheTreeWithTheNodesTheLibraryOpens) {
    sim::ReceiptPrinterDevice printer = PlugPrinter();
    std::shared_ptr<sim::UsbDevice> display;
    PlugDisplay(&display);

    const ToolRun text = torvi({"list"});
    ASSERT_TRUE(text.exited);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Bus 001:"), std::string::npos) << text.out;
    EXPECT_NE(
        text.out.find("(" + printer.device->name() + "): Dev " + std::to_string(printer.device->number()) +
                      ", 1234:00e0 Torvi Receipt Printer, serial RP000001"),
        std::string::npos)
        << text.out;
    EXPECT_EQ(printer.device->Interface(0)->node_path, "/dev/usb/lp0") << "as the board names it";
    // The trailing newline makes sure the node path ends the line and is not merely the beginning
    // of a longer one.
    EXPECT_NE(text.out.find("If 0: print, Driver=usblp, " + printer.device->Interface(0)->node_path + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("If 0: HID, Driver=usbhid, " + display->Interface(0)->node_path + "\n"),
              std::string::npos)
        << text.out;

    const ToolRun js = torvi({"list", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json doc = parse(js);
    EXPECT_EQ(doc["ok"], true);
    // The one top entry is the hub, and both plugged devices are its children. The sizes are
    // asserted because the lines below index into the arrays.
    ASSERT_EQ(doc["devices"].size(), 1u);
    const json &hub = doc["devices"][0];
    EXPECT_EQ(hub["level"], 0);
    ASSERT_EQ(hub["children"].size(), 2u);
    const json &p = hub["children"][0];
    EXPECT_EQ(p["path"], printer.device->name());
    EXPECT_EQ(p["vendor_id"], "1234");
    EXPECT_EQ(p["product_id"], "00e0");
    EXPECT_EQ(p["serial"], "RP000001");
    EXPECT_EQ(p["own_make"], true);
    // The second interface is the printer's status channel, with a node of its own.
    ASSERT_EQ(p["interfaces"].size(), 2u);
    EXPECT_EQ(p["interfaces"][0]["class"], "print");
    EXPECT_EQ(p["interfaces"][0]["node"], printer.device->Interface(0)->node_path);
    EXPECT_EQ(p["interfaces"][1]["node"], printer.device->Interface(1)->node_path);
    EXPECT_EQ(hub["children"][1]["path"], display->name());
}

TEST_F(TorviTest, ListWithNothingPluggedSaysSo) {
    // The listing is readable but empty, which is a normal answer with exit status 0, unlike the
    // unreadable listing in the next test.
    terminal_->SetListingText("");
    const ToolRun run = torvi({"list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "no USB devices\n");
    const json doc = parse(torvi({"--json", "list"}));
    EXPECT_TRUE(doc["devices"].empty());
}

// A listing that cannot be read is not an empty bus: said with the paths looked for, under a status
// of its own, by the verbs that look for a device too.
TEST_F(TorviTest, ListingThatCannotBeReadIsNotAnEmptyBus) {
    // The old terminal goes first: assigning straight over it would build the new one while the
    // old one still stands.
    terminal_.reset();
    sim::Terminal::Options options;
    options.listing = sim::ListingPlace::None;
    terminal_ = std::make_unique<sim::Terminal>(options);
    // One verb that lists and two that look for a device, since both kinds must report the
    // unreadable listing before anything else.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list"}, {"printer", "status"}, {"board", "version"}}) {
        const ToolRun run = torvi(args);
        EXPECT_EQ(run.status, 12) << testing::PrintToString(args) << run.err;
        EXPECT_EQ(run.out.find("no USB devices"), std::string::npos);
        EXPECT_NE(
            run.err.find("the kernel's USB listing cannot be read (/proc/bus/usb/devices: No such file or "
                         "directory, /sys/kernel/debug/usb/devices: No such file or directory)"),
            std::string::npos)
            << run.err;
    }
    const ToolRun js = torvi({"--json", "list"});
    EXPECT_EQ(js.status, 12);
    const json doc = parse(js);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["name"], "no-listing");
    // Without the key a reader of the JSON cannot mistake the failure for an empty list.
    EXPECT_FALSE(doc.contains("devices"));
}

TEST_F(TorviTest, WatchPrintsPlugAndUnplugUntilItsCount) {
    // Started in the background, because the devices have to come and go while it runs.
    tooltest::RunningTool watch(TORVI_PROGRAM, {"watch", "--count", "2", "--json"});
    ASSERT_TRUE(watch.started());
    // The message says that watching has begun. Plugging the printer earlier could make it part of
    // the starting state and no event.
    ASSERT_TRUE(watch.WaitForErr("watching"));
    sim::ReceiptPrinterDevice printer = PlugPrinter("RP000777");
    // The add line must be out before the printer is unplugged, so that both changes are seen one
    // after the other.
    ASSERT_TRUE(watch.WaitForLines(1));
    terminal_->Unplug(printer.device);
    // No signal is needed: the second event completes the count and the program ends by itself.
    const ToolRun run = watch.Finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> events;
    std::size_t from = 0;
    // Each event is one JSON document on a line of its own, so the output is cut at newlines and
    // parsed piece by piece.
    for (std::size_t nl; (nl = run.out.find('\n', from)) != std::string::npos; from = nl + 1) {
        events.push_back(json::parse(run.out.substr(from, nl - from)));
    }
    ASSERT_EQ(events.size(), 2u) << run.out;
    EXPECT_EQ(events[0]["event"], "add");
    EXPECT_EQ(events[0]["name"], printer.device->name());
    EXPECT_EQ(events[0]["serial"], "RP000777");
    EXPECT_EQ(events[0]["device"], printer.device->number());
    EXPECT_EQ(events[1]["event"], "remove");
    // The removal must carry the same name as the plugging, although the device is gone by then.
    EXPECT_EQ(events[1]["name"], printer.device->name());
}

// Without --count the interrupt is what ends the program, and it counts as a normal end with
// status 0.
TEST_F(TorviTest, WatchStopsOnInterrupt) {
    tooltest::RunningTool watch(TORVI_PROGRAM, {"watch"});
    ASSERT_TRUE(watch.WaitForErr("watching"));
    PlugPrinter();
    // Waiting for the line shows that an event was printed before the signal, so output written
    // earlier is not lost by the interrupt.
    ASSERT_TRUE(watch.WaitForLines(1));
    watch.Signal(SIGINT);
    const ToolRun run = watch.Finish();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    // rfind at position 0 tests for a beginning: the first line must open with the event and a
    // port on bus 1.
    EXPECT_EQ(run.out.rfind("add 1-", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("1234:00e0 Torvi Receipt Printer"), std::string::npos) << run.out;
}

TEST_F(TorviTest, PrinterStatusInTextAndJson) {
    sim::ReceiptPrinterDevice printer = PlugPrinter();
    const ToolRun ready = torvi({"printer", "status"});
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_NE(ready.out.find("status: ready (0)\n"), std::string::npos) << ready.out;

    printer.printer->SetStatusBytes({0x04, 0x20, 0x00, 0x00, 0x00});  // drawer closed, paper end
    // The width option stands between the group and its verb, and the JSON has to show it as 384
    // in place of the default.
    const ToolRun paper = torvi({"--json", "printer", "--width", "384", "status"});
    const json doc = parse(paper);
    // Running out of paper is a status that was read successfully, so the exit status stays 0.
    EXPECT_EQ(paper.status, 0);
    EXPECT_EQ(doc["command"], "printer status");
    EXPECT_EQ(doc["printer"]["dot_width"], 384);
    EXPECT_EQ(doc["printer"]["serial"], "RP000001");
    EXPECT_EQ(doc["status"]["value"], 2);
    EXPECT_EQ(doc["status"]["text"], "paper end");
    EXPECT_EQ(doc["drawer"]["value"], 0);
    EXPECT_EQ(doc["drawer"]["text"], "closed");

    // A printer that does not answer its status queries is a failure, not a status.
    printer.status->InjectFault({sim::FaultKind::NoReply, 100});
    // The status line is still printed, with value 6, while the error text and exit status 4 mark
    // the run as failed.
    const ToolRun silent = torvi({"printer", "status"});
    EXPECT_EQ(silent.status, 4);
    EXPECT_NE(silent.out.find("status: communication failure (6)"), std::string::npos) << silent.out;
    EXPECT_EQ(silent.err, "torvi printer status: the printer does not answer status queries\n");
}

// A picture of any format is scaled to the paper, padded with white, and printed at its full width.
TEST_F(TorviTest, PrinterPrintConvertsAPictureToThePaper) {
    sim::ReceiptPrinterDevice printer = PlugPrinter();
    const std::string png = Scratch() + "/bar.png";
    // 1152 is twice the paper width of 576, so the picture must be halved. The exit status is
    // asserted so that a missing convert is noticed here and not as a printing failure.
    ASSERT_EQ(std::system(("convert -size 1152x40 xc:black " + png).c_str()), 0);
    const ToolRun run = torvi({"printer", "print", png, "--cut"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("printed " + png + " at 576 dots\ncut\n"), std::string::npos) << run.out;
    // The model takes in the bytes on its own, possibly after the program has ended, so the test
    // waits. The cut is what completes a receipt.
    ASSERT_TRUE(printer.printer->WaitForReceipts(1, 10s));
    const sim::Receipt receipt = printer.printer->Receipts()[0];
    EXPECT_EQ(receipt.width, 576);
    // Halved to 576 x 20: every dot of those rows dark.
    EXPECT_EQ(receipt.dark_dots(), 576 * 20);

    const std::string narrow = Scratch() + "/narrow.png";
    // Narrower than the paper and therefore not enlarged: 100 x 24 gives 2400 dark dots, with
    // column 99 the last black one and column 100 the first of the white padding.
    ASSERT_EQ(std::system(("convert -size 100x24 xc:black " + narrow).c_str()), 0);
    const ToolRun second = torvi({"printer", "print", narrow, "--cut"});
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(printer.printer->WaitForReceipts(2, 10s));
    const sim::Receipt padded = printer.printer->Receipts()[1];
    EXPECT_EQ(padded.dark_dots(), 100 * 24);
    EXPECT_TRUE(padded.dot(99, 0));
    EXPECT_FALSE(padded.dot(100, 0));
}

// A file that is not there gives status 6, and one that exists but holds no picture gives status
// 1.
TEST_F(TorviTest, PrinterPrintOfAMissingOrUnreadablePicture) {
    PlugPrinter();
    const ToolRun missing = torvi({"printer", "print", Scratch() + "/none.png"});
    EXPECT_EQ(missing.status, 6);
    EXPECT_NE(missing.err.find("the file cannot be read (code -4)"), std::string::npos) << missing.err;

    const std::string junk = Scratch() + "/junk.png";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program starts.
    std::ofstream(junk) << "not a picture";
    const ToolRun bad = torvi({"printer", "print", junk});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot turn"), std::string::npos) << bad.err;
}

struct PrinterVerb {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
    // no spaces.
    const char *name;
    std::vector<std::string> args;
    // The command looked for among those the printer received; Raster and FeedLines also select
    // extra steps in the test.
    Kind kind;
    int value;  // ESC d value; -1 not checked
    const char *said;
    std::size_t commands;  // the printer's commands, ESC @ of the open included
};

void PrintTo(const PrinterVerb &v, std::ostream *os) {
    *os << v.name;
}

// TorviTest already derives from testing::Test, so the parameter comes in through the interface
// class; TestWithParam would bring a second Test base.
class TorviPrinterVerbs : public TorviTest, public testing::WithParamInterface<PrinterVerb> {};

TEST_P(TorviPrinterVerbs, SendsTheCommand) {
    const PrinterVerb &v = GetParam();
    sim::ReceiptPrinterDevice printer = PlugPrinter();
    std::vector<std::string> args = {"printer"};
    args.insert(args.end(), v.args.begin(), v.args.end());
    // This row needs a file, which cannot be named in the table because the scratch folder exists
    // only while a test runs.
    if (v.kind == Kind::FeedLines) {
        const std::string file = Scratch() + "/feed.bin";
        // The bytes are 1B 64 03, a feed of 3 lines. The literal is split because "\x1bd" would be
        // read as one longer hex number, d being a hex digit.
        std::ofstream(file, std::ios::binary) << "\x1b"
                                                 "d"
                                                 "\x03";
        args.push_back(file);
    }
    const ToolRun run = torvi(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(v.said) + "\n");
    // Waits until the model has parsed the commands, as the program may end before they are all
    // taken in.
    ASSERT_TRUE(printer.printer->WaitForCommands(v.commands, 10s));
    if (v.kind == Kind::Raster) {
        // Empty dot rows: the paper grows by them, however the blocks are cut.
        EXPECT_TRUE(eventually([&] { return printer.printer->Paper().rows == 30; }));
    }
    const std::vector<sim::PrintCommand> commands = printer.printer->Commands();
    // At least and not exactly, since the empty rows of a feed may arrive as more than one raster
    // block.
    ASSERT_GE(commands.size(), v.commands);
    EXPECT_EQ(commands[0].kind, Kind::Initialise);
    // Looks for the first command of the expected kind wherever it stands, so further commands
    // around it do not matter.
    const auto sent = std::find_if(commands.begin(), commands.end(),
                                   [&](const sim::PrintCommand &c) { return c.kind == v.kind; });
    ASSERT_NE(sent, commands.end());
    if (v.value >= 0) {
        EXPECT_EQ(sent->value, v.value);
    }
    // The model notes a fault for a command it could not accept, so empty texts mean the whole
    // stream was well formed.
    for (const sim::PrintCommand &c : commands) {
        EXPECT_EQ(c.fault, "");
    }
}

// Each count includes the initialise command of the open: "Cut" is that one and the cut, which
// makes 2. The value is checked for "Escpos" alone, where 3 matches the last byte of its file.
INSTANTIATE_TEST_SUITE_P(
    Verbs, TorviPrinterVerbs,
    testing::Values(PrinterVerb{"Cut", {"cut"}, Kind::FullCut, -1, "cut", 2},
                    PrinterVerb{"HalfCut", {"cut", "--half"}, Kind::PartialCut, -1, "half cut", 2},
                    PrinterVerb{"Drawer", {"drawer"}, Kind::DrawerPulse, -1, "drawer opened", 3},
                    PrinterVerb{"Feed", {"feed", "30"}, Kind::Raster, -1, "fed 30 dot rows", 2},
                    PrinterVerb{"Escpos", {"escpos"}, Kind::FeedLines, 3, "sent 3 bytes", 2}),
    [](const testing::TestParamInfo<PrinterVerb> &i) { return i.param.name; });

// Each verb is a run of its own, so what a later check reads has been kept by the simulated panel
// and not by the program.
TEST_F(TorviTest, DisplayVerbsChangeThePanel) {
    sim::CustomerDisplayModel &display = PlugDisplay();
    PlugPrinter();  // its status interface is HID too: the display must still be the one chosen
    ToolRun run = torvi({"display", "text", "TOTAL", "6.80"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "shown: TOTAL 6.80\n");
    // The two words given on the command line are joined with one space.
    EXPECT_EQ(display.Panel().text(), "TOTAL 6.80");

    ASSERT_EQ(torvi({"display", "backlight", "on"}).status, 0);
    EXPECT_TRUE(display.Panel().backlight());
    ASSERT_EQ(torvi({"display", "contrast", "40"}).status, 0);
    EXPECT_EQ(display.Panel().contrast(), 40);
    const json doc = parse(torvi({"display", "clear", "--json"}));
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(display.Panel().text(), "");
}

// Every failing result of the library reaches the person as its message and exit status.
TEST_F(TorviTest, LibraryResultsBecomeMessagesAndExitStatuses) {
    sim::CustomerDisplayModel &display = PlugDisplay();
    // The display keeps answering, but with a status the library takes as a refusal: code -1 and
    // exit status 3.
    display.AnswerStatus(0x00);
    const ToolRun refused = torvi({"display", "clear"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err,
              "torvi display clear: the device refused the request or gave an invalid reply (code -1)\n");

    // A single unanswered request is enough to fail the run. It is told apart from the refusal by
    // code -2, the name "io" and exit status 4.
    display.InjectFault({sim::FaultKind::NoReply, 1});
    const ToolRun silent = torvi({"--json", "display", "clear"});
    EXPECT_EQ(silent.status, 4);
    const json doc = parse(silent);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["code"], -2);
    EXPECT_EQ(doc["error"]["name"], "io");

    // 241 characters are refused as a bad argument with status 8, which is not the status 2 given
    // for mistakes found while parsing the command line.
    const ToolRun too_long = torvi({"display", "text", std::string(241, 'x')});
    EXPECT_EQ(too_long.status, 8);
    EXPECT_NE(too_long.err.find("bad argument (code -6)"), std::string::npos);

    const ToolRun bmp = torvi({"display", "bmp", Scratch() + "/none.bmp"});
    // Status 10 here, whereas a missing picture for "printer print" gives 6.
    EXPECT_EQ(bmp.status, 10);
}

TEST_F(TorviTest, DeviceSelection) {
    // Both printers are of the same make and model, so a serial number or a bus position is needed
    // to tell them apart.
    sim::ReceiptPrinterDevice first = PlugPrinter("RP000001");
    sim::ReceiptPrinterDevice second = PlugPrinter("RP000002");
    // By serial number, then by bus and ports: the named printer prints, the other does not.
    ASSERT_EQ(torvi({"printer", "cut", "--device", "RP000002"}).status, 0);
    ASSERT_TRUE(second.printer->WaitForReceipts(1, 10s));
    ASSERT_EQ(torvi({"--device", first.device->name(), "printer", "cut"}).status, 0);
    ASSERT_TRUE(first.printer->WaitForReceipts(1, 10s));
    // Still one receipt: the second cut went to the first printer and did not reach this one as
    // well.
    EXPECT_EQ(second.printer->Receipts().size(), 1u);

    // Vendor and product match both printers. Nothing is picked silently; the run ends as a usage
    // error with status 2.
    const ToolRun both = torvi({"printer", "cut", "--device", "1234:00e0"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("several devices match --device 1234:00e0"), std::string::npos) << both.err;
    const ToolRun none = torvi({"printer", "cut", "--device", "9-9"});
    EXPECT_EQ(none.status, 7);
    EXPECT_EQ(none.err, "torvi printer cut: no attached device matches --device 9-9\n");
    // A device without a printer interface cannot be opened as the printer.
    std::shared_ptr<sim::UsbDevice> display;
    PlugDisplay(&display);
    // The display is attached and its node opens, so the message says it is the wrong kind of
    // device, under the same status 7 as a device that is not found.
    const ToolRun wrong = torvi({"printer", "cut", "--device", display->name()});
    EXPECT_EQ(wrong.status, 7);
    EXPECT_EQ(wrong.err, "torvi printer cut: no such device could be opened (code -5): the device's nodes (" +
                             display->Interface(0)->node_path +
                             ") open, so it is not the kind of device \"torvi printer cut\" drives\n");
}

TEST_F(TorviTest, NoDeviceAttached) {
    // With nothing plugged in, the search itself succeeds and finds no candidate, which gives
    // status 7 and not the 12 of an unreadable listing.
    const ToolRun run = torvi({"printer", "status"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.err, "torvi printer status: no receipt printer is attached\n");
    const json doc = parse(torvi({"display", "clear", "--json"}));
    EXPECT_EQ(doc["ok"], false);
    // The JSON message is the bare reason; the "torvi ..." prefix of the text form is left out
    // because the verb has a field of its own.
    EXPECT_EQ(doc["error"]["message"], "no customer display is attached");
}

// Whoever found the failure, the tool or the library, an exit status has one error name in JSON.
TEST_F(TorviTest, OneErrorNameForEachExitStatus) {
    // Two printers make the vendor and product pair ambiguous for the usage case. The file case
    // names one by its serial number to get past the choice of a device.
    PlugPrinter("RP000001");
    PlugPrinter("RP000002");
    std::shared_ptr<sim::UsbDevice> display;
    PlugDisplay(&display);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *name;
    };
    // Three different ways to have no device share one name, including a serial line that does not
    // exist.
    for (const Case &c : std::vector<Case>{
             {{"printer", "cut", "--device", "9-9"}, 7, "no-device"},
             {{"printer", "cut", "--device", display->name()}, 7, "no-device"},
             {{"scale", "weigh", "--device", "/dev/ttyS9"}, 7, "no-device"},
             {{"printer", "cut", "--device", "1234:00e0"}, 2, "usage"},
             {{"printer", "print", Scratch() + "/none.png", "--device", "RP000001"}, 6, "file"},
         }) {
        const ToolRun run = torvi(with_json(c.args));
        EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(parse(run)["error"]["name"], c.name) << testing::PrintToString(c.args);
    }
}

TEST_F(TorviTest, BoardVerbs) {
    sim::CoprocessorBoard board(*terminal_);
    auto peripheral_device = terminal_->Plug(sim::HidPeripheralSpec(6));
    auto &peripheral = terminal_->Attach<sim::HidPeripheralModel>(*peripheral_device, 0, "HP V9.99");
    std::shared_ptr<sim::UsbDevice> display;
    PlugDisplay(&display);  // first in the listing, and not the co-processor: must not be taken for it
    sim::PowerSupply supply(*terminal_, sim::PowerVariant::DollarCove);
    sim::IfconfigStandIn ifconfig(*terminal_);
    // The address is given in capitals and expected in lower case, which shows that the program
    // normalises it.
    ifconfig.SetOutput("eth0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  \n");

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The order matters for the clock: the bytes 26 12 31 12 read back are the digits set by the
    // case before it.
    for (const Case &c :
         std::vector<Case>{{{"board", "temperatures"}, "print head: 01 2c\nsurrounding: 00 fa\n"},
                           {{"board", "clock", "--set", "26123112"}, "clock set\n"},
                           {{"board", "clock", "--bytes", "4"}, "clock: 26 12 31 12\n"},
                           {{"board", "battery"}, "battery: charging, 87%\n"},
                           {{"board", "power"}, "power: external power\n"},
                           {{"board", "mac"}, "eth0: 00:1a:2b:3c:4d:5e\n"},
                           // Any HID peripheral beeps and tells its firmware version: this one is named.
                           {{"board", "beep", "--kind", "3", "--device", "HP000001"}, "beep 3\n"},
                           {{"board", "version", "--device", "HP000001"},
                            "library: V1.023  May  9 2018\nfirmware: HP V9.99 (HID Peripheral at " +
                                peripheral_device->name() + ")\n"},
                           // The display answers no version: the peripheral that does is asked.
                           {{"board", "version"},
                            "library: V1.023  May  9 2018\nfirmware: HP V9.99 (HID Peripheral at " +
                                peripheral_device->name() + ")\n"}}) {
        const ToolRun run = torvi(c.args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    }
    // Exactly one beep of kind 3: the other verbs in the table, some of which talk to the same
    // peripheral, must not add one.
    EXPECT_EQ(peripheral.Beeps(), std::vector<int>{3});
    // Once a device is named, the program does not move on to another one that would answer, as it
    // does in the last table case.
    const ToolRun silent = torvi({"board", "version", "--device", display->name()});
    EXPECT_EQ(silent.status, 4);
    EXPECT_EQ(silent.err, "torvi board version: no firmware version came back from Customer Display at " +
                              display->name() +
                              "; name the peripheral to ask with --device (see \"torvi list\")\n");

    const json doc = parse(torvi({"--json", "board", "battery"}));
    EXPECT_EQ(doc["status"]["text"], "charging");
    EXPECT_EQ(doc["capacity_percent"], 87);

    // The same verb succeeded in the table above; the scripted refusal alone turns it into status
    // 3.
    board.Script(0x9302, sim::kKespRefused);
    const ToolRun refused = torvi({"board", "temperatures"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
}

// The image goes to the boot loader block by block, with progress lines when not on a terminal.
TEST_F(TorviTest, UpdateCoprocessor) {
    sim::CoprocessorBoard board(*terminal_);
    const std::string image = Scratch() + "/m3.bin";
    std::string bytes;
    // 7 is odd, so any 256 bytes in a row all differ and a lost or repeated byte shows up. Byte
    // 37, for example, is 259, which is cut to 3.
    for (int i = 0; i < 600; ++i) {
        bytes.push_back(static_cast<char>(i * 7));
    }
    std::ofstream(image, std::ios::binary) << bytes;
    const ToolRun run = torvi({"update", "coprocessor", image});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "co-processor firmware updated from " + image + "\n");
    EXPECT_NE(run.err.find("progress 100%\n"), std::string::npos) << run.err;
    const sim::Bytes written = board.Image();
    // The board may hold more than was in the file, so the size is a lower bound and just the
    // first 600 bytes are compared below.
    ASSERT_GE(written.size(), bytes.size());
    EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<long>(bytes.size())), bytes);

    // Images the library would not take are refused as files, before anything is switched or sent.
    std::ofstream(Scratch() + "/empty.bin").close();
    struct Case {
        std::string file;
        int status;
        std::string err;
    };
    // Each cause has its own status: 8 for a name the library does not take, 6 for a file that
    // cannot be read and 10 for one without content.
    for (const Case &c :
         std::vector<Case>{{Scratch() + "/m3.img", 8,
                            "m3.img is not taken as a co-processor image: its name must contain \".bin\""},
                           {Scratch() + "/none.bin", 6,
                            "cannot read " + Scratch() + "/none.bin: No such file or directory"},
                           {Scratch() + "/empty.bin", 10, "empty.bin is empty: there is no image to send"}}) {
        const ToolRun refused = torvi({"update", "coprocessor", c.file});
        EXPECT_EQ(refused.status, c.status) << c.file;
        EXPECT_NE(refused.err.find(c.err), std::string::npos) << refused.err;
        // No progress line means that the transfer did not begin.
        EXPECT_EQ(refused.err.find("progress"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(board.Image().size(), written.size()) << "nothing more was sent";
}

TEST_F(TorviTest, CardVerbs) {
    sim::UsbDeviceSpec desc = sim::RfidReaderSpec();
    desc.port = sim::kAnyPort;
    auto dev = terminal_->Plug(desc);
    auto &reader = terminal_->Attach<sim::RfidReaderModel>(*dev, 0);
    // The four bytes are the card's serial number, which "card search" prints and block 0 begins
    // with.
    std::shared_ptr<sim::MifareCard> card = reader.Present({0x3A, 0x5C, 0x7E, 0x91});
    const sim::Key key_a = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // Prepares two blocks: block 5 becomes a value block holding 100, and block 11, the trailer of
    // sector 2 with its blocks 8 to 11, gets a key A other than the factory one.
    reader.WithCards([&](auto &) {
        card->set_raw_block(5, sim::ValueBlock(100, 5));
        card->set_raw_block(11, sim::Trailer(key_a, {0, 0, 0, 1}, sim::kFactoryKey));
        return 0;
    });

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The cases build on one another. Block 4 is written and read back; 100 less 30 leaves 70, or
    // 0x46, stored as 46 00 00 00, then its complement b9 ff ff ff, then 46 00 00 00 again, then
    // the address 05 and its complement fa, twice.
    for (const Case &c : std::vector<Case>{
             {{"card", "search"}, 0, "card type 0400, serial 3a5c7e91\n"},
             {{"card", "write", "4", "00112233445566778899aabbccddeeff"}, 0, "block 4 written\n"},
             {{"card", "read", "4"}, 0, "block 4: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n"},
             {{"card", "value", "decrement", "5", "30"}, 0, "decrement of block 5 transferred to block 5\n"},
             {{"card", "read", "5"}, 0, "block 5: 46 00 00 00 b9 ff ff ff 46 00 00 00 05 fa 05 fa\n"},
             // Sector 2 has a key A of its own: the factory key fails, the right key reads.
             {{"card", "read", "8"}, 3, ""},
             {{"card", "--key", "a0a1a2a3a4a5", "read", "8"},
              0,
              "block 8: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"},
             {{"card", "write", "4", "0011"}, 2, ""}}) {
        const ToolRun run = torvi(c.args);
        EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    }
    // Besides the library's code the JSON passes on the reader's own status, which tells a failed
    // authentication from other refusals.
    const json refused = parse(torvi({"--json", "card", "read", "8"}));
    EXPECT_EQ(refused["error"]["code"], -1);
    EXPECT_EQ(refused["reader_status"], sim::rfid_status::kAuthFailed);

    // The dump goes on past the sector the key does not open.
    const json dump = parse(torvi({"--json", "card", "dump"}));
    EXPECT_EQ(dump["ok"], true);
    // 16 sectors, the failed one included. The count is asserted before sectors are picked by
    // index.
    ASSERT_EQ(dump["sectors"].size(), 16u);
    // The sector with its own key carries an error text, while the dump as a whole still counts as
    // a success.
    EXPECT_EQ(dump["sectors"][2]["error"], "authentication failed");
    EXPECT_EQ(dump["sectors"][0]["blocks"][0].get<std::string>().substr(0, 8), "3a5c7e91");
    ASSERT_EQ(dump["sectors"][3]["blocks"].size(), 4u);
    // Block 4 is the first block of sector 1, and still holds what the second case of the table
    // wrote.
    EXPECT_EQ(dump["sectors"][1]["blocks"][0], "00112233445566778899aabbccddeeff");

    reader.RemoveAll();
    // With no card in the field the reader works but has nothing to report, hence status 3 and not
    // the 7 of a missing reader.
    EXPECT_EQ(torvi({"card", "search"}).status, 3);
}

TEST_F(TorviTest, IButtonAndMagcard) {
    // Both readers are plugged in together, so each verb also has to pick the right one of the
    // two.
    sim::UsbDeviceSpec ib = sim::IButtonReaderSpec();
    ib.port = sim::kAnyPort;
    auto ib_dev = terminal_->Plug(ib);
    auto &ibutton = terminal_->Attach<sim::IButtonReaderModel>(*ib_dev, 0);
    sim::UsbDeviceSpec mc = sim::MagcardReaderSpec();
    mc.port = sim::kAnyPort;
    auto mc_dev = terminal_->Plug(mc);
    auto &magcard = terminal_->Attach<sim::MagcardReaderModel>(*mc_dev, 0);

    // Eight bytes, expected on the output as 16 lower-case hex digits in the same order.
    ibutton.Touch({0x01, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08});
    ToolRun run = torvi({"ibutton", "read"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "iButton 01a2b3c4d5e6f708\n");

    const std::string track = ";6012345678901234=2912?";
    std::vector<std::uint8_t> data(track.begin(), track.end());
    // The reader sends a fixed length, so the track is filled up with zero bytes; the JSON text
    // must come out without them.
    data.resize(37, 0);
    magcard.Swipe(data);
    const json doc = parse(torvi({"--json", "magcard", "read"}));
    EXPECT_EQ(doc["text"], track);
    // No swipe is a failure with a message and status 3, not an empty text with status 0.
    magcard.NoCard();
    run = torvi({"magcard", "read"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "torvi magcard read: no card data (no card swiped, or the reader refused)\n");
}

TEST_F(TorviTest, ScaleVerbs) {
    auto line = terminal_->AddSerial("/dev/ttyS1");
    auto &board = terminal_->Attach<sim::LabelScaleBoardModel>(*line, line);
    // The model is loaded in grams, so 1234 has to come out as 1.234 kg.
    board.Put(1234);
    ToolRun run = torvi({"scale", "weigh", "--device", "/dev/ttyS1"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Compares just the beginning of the line, up to the first flag; the flags after it are left
    // open.
    EXPECT_EQ(run.out.rfind("weight: 1.234 kg  [flag0=1 ", 0), 0u) << run.out;
    // The raw output is searched as well as parsed, because a parsed number would hide how many
    // decimals were written.
    const ToolRun js = torvi({"--json", "scale", "--baud", "19200", "weigh", "--device", "/dev/ttyS1"});
    // The decimal the board meant, as the text says it, and the whole grams.
    EXPECT_NE(js.out.find("\"weight\": 1.234,"), std::string::npos) << js.out;
    const json doc = parse(js);
    EXPECT_EQ(doc["grams"], 1234);
    EXPECT_EQ(doc["unit"], "kg");
    EXPECT_EQ(doc["flags"]["flag0"], 1);

    EXPECT_EQ(torvi({"scale", "tare", "--device", "/dev/ttyS1"}).out, "tared\n");
    // The tare is read from the board model, so the printed "tared" is not taken on trust.
    EXPECT_NE(board.Tare(), 0);
    EXPECT_EQ(torvi({"scale", "unit", "g", "--device", "/dev/ttyS1"}).out, "unit g\n");
    // Unit 0 is what the board holds after being set to grams.
    EXPECT_EQ(board.Weight().unit, 0);
    run = torvi({"scale", "unit", "stone", "--device", "/dev/ttyS1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the scale takes g, kg"), std::string::npos) << run.err;
    // Nothing answers on another line: no reply within the wait.
    terminal_->AddSerial("/dev/ttyS2");
    EXPECT_EQ(torvi({"scale", "weigh", "--device", "/dev/ttyS2"}).status, 4);
    // A scale on a serial line cannot be found in the USB listing, so without --device and without
    // a USB board there is nothing to open.
    EXPECT_EQ(torvi({"scale", "weigh"}).status, 7);
}

TEST_F(TorviTest, ScaleWeighWatchFollowsTheChanges) {
    auto line = terminal_->AddSerial("/dev/ttyS1");
    auto &board = terminal_->Attach<sim::LabelScaleBoardModel>(*line, line);
    board.Put(500);
    // A count of 2 covers the weight at the start and the one change made below.
    tooltest::RunningTool watch(TORVI_PROGRAM,
                                {"scale", "weigh", "--watch", "--count", "2", "--device", "/dev/ttyS1"});
    ASSERT_TRUE(watch.WaitForErr("following the weight"));
    // The first weight must be printed before the load changes, or 500 g might never be reported.
    ASSERT_TRUE(watch.WaitForLines(1));
    board.Put(2750);
    const ToolRun run = watch.Finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("weight: 0.5 kg"), std::string::npos) << run.out;
    // The newline in front requires the second weight to start a line of its own after an earlier
    // one.
    EXPECT_NE(run.out.find("\nweight: 2.75 kg"), std::string::npos) << run.out;
    // The watch asks for the reports it follows, whatever the library believes the rate to be.
    const std::vector<sim::BoardRequest> requests = board.BoardRequests();
    // Shifting 10 by 8 gives 2560, so the 10 has to sit in the high byte of the first parameter.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const sim::BoardRequest &r) {
        return r.code == 0x8001 && r.p1 == (10 << 8);
    }));

    // A board that sends no reports: the weight of the moment, at once.
    board.SetStreaming(false);
    const ToolRun quiet =
        torvi({"--json", "scale", "weigh", "--watch", "--count", "1", "--device", "/dev/ttyS1"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    // With a count of 1 the output is a single JSON document and can be parsed as a whole.
    EXPECT_EQ(json::parse(quiet.out)["grams"], 2750) << quiet.out;
}

// A failed open names the node and why it failed, and how to get access where that is the cause.
TEST_F(TorviTest, OpenFailuresNameTheNodeAndTheCause) {
    // The open fails before anything is sent: the line needs no board behind it.
    auto line = terminal_->AddSerial("/dev/ttyS1");
    // Root's own rights would open any node: the tool runs without them.
    const std::vector<std::string> unprivileged = {
        "setpriv", "--bounding-set=-dac_override,-dac_read_search,-sys_admin", "--"};
    // Runs without the wrapper, since a node that does not exist fails to open whatever rights the
    // caller has.
    const ToolRun missing = torvi({"scale", "weigh", "--device", "/dev/ttyS9"});
    EXPECT_EQ(missing.status, 7);
    EXPECT_EQ(
        missing.err,
        "torvi scale weigh: cannot open /dev/ttyS9: no such device node; check the name and that the device "
        "is plugged in\n");

    // Without any permission bits the open is refused, provided the caller has no capability that
    // overrides them.
    ASSERT_EQ(chmod(line->slave_path().c_str(), 0), 0);
    // The bounding set limits what a program run by root can gain on exec, so the tool starts
    // without the right to pass over file modes.
    const ToolRun denied = RunTool(TORVI_PROGRAM, {"scale", "weigh", "--device", "/dev/ttyS1"}, unprivileged);
    EXPECT_EQ(denied.status, 7) << denied.err;
    EXPECT_EQ(
        denied.err,
        "torvi scale weigh: cannot open /dev/ttyS1: permission denied; the udev rules give the terminal's "
        "device nodes to the group \"torvi\": join it with \"sudo usermod -aG torvi $USER\" and log in "
        "again\n");
    // The mode is put back, so that the exclusive lock is the one reason left for the next open to
    // fail.
    ASSERT_EQ(chmod(line->slave_path().c_str(), 0660), 0);

    // O_NOCTTY keeps the opened line from becoming the controlling terminal of the test process.
    const int holder = open(line->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // From here on other opens of the line fail with EBUSY. A process with CAP_SYS_ADMIN is
    // exempt, which is why the wrapper drops that capability too.
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    const ToolRun busy =
        RunTool(TORVI_PROGRAM, {"--json", "scale", "weigh", "--device", "/dev/ttyS1"}, unprivileged);
    // The lock lasts as long as this descriptor, so it is closed after the run and before the
    // checks.
    close(holder);
    EXPECT_EQ(busy.status, 7) << busy.err;
    const json doc = parse(busy);
    EXPECT_EQ(doc["error"]["name"], "no-device");
    EXPECT_EQ(doc["error"]["code"], -5);
    EXPECT_EQ(doc["path"], "/dev/ttyS1");
    // The JSON names the cause in one word, beside the path, so a script need not search the
    // message text.
    EXPECT_EQ(doc["reason"], "busy");
}

// The label scale board with its label printer, on the serial line "/dev/ttyS3" at 57600 baud or on
// USB, and the files the label verbs read.
class TorviLabelTest : public TorviTest {
  protected:
    void TearDown() override {
        // The USB board was built on a reference to the terminal and therefore has to go before
        // it.
        usb_.reset();
        TorviTest::TearDown();
    }
    sim::LabelScaleBoardModel &PlugSerialBoard() {
        // Shared with the board model, so that a test can read the labels and transfers through
        // printer_.
        printer_ = std::make_shared<sim::LabelPrinterBoard>();
        return sim::AttachSerialLabelBoard(*terminal_, terminal_->AddSerial("/dev/ttyS3"), printer_);
    }
    sim::UsbLabelBoard &PlugUsbBoard() {
        usb_ = std::make_unique<sim::UsbLabelBoard>(*terminal_);
        // Tests on USB reach the printer through the board's printer(); printer_ stays null here.
        return *usb_;
    }
    std::string WriteFile(const std::string &name, const sim::Bytes &bytes) {
        const std::string path = Scratch() + "/" + name;
        // The temporary stream flushes and closes when the statement ends, so the file is complete
        // on return.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // A format file of `format_no` with items of (type, index).
    std::string WriteFormat(const std::string &name, int format_no,
                            const std::vector<std::pair<int, int>> &items) {
        // A head of 40 bytes and 24 for each item, the rest zero: five items make a file of 160
        // bytes.
        sim::Bytes f(40 + 24 * items.size(), 0);
        // The digits "42" are the number that "label load" shows beside the format's own.
        f[1] = '4';
        f[2] = '2';
        f[15] = '9';  // the library ends the number text here in what it sends
        f[18] = static_cast<std::uint8_t>(format_no);
        // The item count in the head has to agree with the length of the file. It is cut to one
        // byte here.
        f[23] = static_cast<std::uint8_t>(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Item 2 begins at 40 + 48 = 88, so its type is byte 88 and its index byte 89.
            f[40 + 24 * i] = static_cast<std::uint8_t>(items[i].first);
            f[41 + 24 * i] = static_cast<std::uint8_t>(items[i].second);
        }
        return WriteFile(name, f);
    }

    std::shared_ptr<sim::LabelPrinterBoard> printer_;
    std::unique_ptr<sim::UsbLabelBoard> usb_;
};

// Appended by with() after the verb and its arguments. Tests on USB leave it out and let the
// program find the board.
const std::vector<std::string> kSerial = {"--device", "/dev/ttyS3", "--baud", "57600"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(TorviLabelTest, StatusPrintFeedAndReprintOnTheSerialLine) {
    sim::LabelScaleBoardModel &board = PlugSerialBoard();
    // 0x42 is 0100 0010 in binary, so bits 1 and 6 are set. The next two bytes give byte1=7 and
    // byte2=9, and the last, 0x11, gives byte9=17.
    board.SetLabelStatus({0x42, 0x07, 0x09, 0, 0, 0, 0, 0, 0, 0x11});
    const ToolRun status = torvi(with({"label", "status"}, kSerial));
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(
        status.out,
        "status: bit0=0 bit1=1 bit2=0 bit3=0 bit4=0 bit5=0 bit6=1 bit7=0 clear=0 byte2=9 byte1=7 byte9=17\n");
    const json doc = parse(torvi(with({"--json", "label", "status"}, kSerial)));
    EXPECT_EQ(doc["command"], "label status");
    EXPECT_EQ(doc["status"]["bit1"], 1);
    EXPECT_EQ(doc["status"]["clear"], 0);
    EXPECT_EQ(doc["status"]["byte9"], 17);

    // Positional texts fill the format's items in order, past the ones --field names; an index
    // outside its group (1.12) takes none.
    const std::string format = WriteFormat("f5.fmt", 5, {{1, 1}, {1, 12}, {6, 2}, {1, 2}, {8, 0}});
    // 6.2 and 8 are filled by name, so "Apples" goes to 1.1, the next text passes over 1.12, and
    // "2.99" lands in 1.2. A field given as 8 is reported as 8.1.
    const ToolRun print = torvi(with(
        {"label", "print", "--load", format, "5", "Apples", "2.99", "--field", "6.2=1250", "-f", "8=4711"},
        kSerial));
    ASSERT_EQ(print.status, 0) << print.err;
    EXPECT_EQ(print.out, "label printed from format 5: 1.1=Apples 1.2=2.99 6.2=1250 8.1=4711\n");
    ASSERT_TRUE(printer_->WaitForLabels(1, 10s));
    const sim::PrintedLabel label = printer_->Labels()[0];
    EXPECT_EQ(label.fault, "");
    // The elements keep the order of the format file, not that of the command line, and item 1.12
    // is present with an empty text.
    EXPECT_EQ(
        label.elements,
        (std::vector<sim::LabelElement>{
            {0, 0, "6"}, {1, 1, "Apples"}, {1, 12, ""}, {6, 2, "1250"}, {1, 2, "2.99"}, {8, 0, "4711"}}));

    EXPECT_EQ(torvi(with({"label", "feed"}, kSerial)).out, "fed\n");
    EXPECT_EQ(torvi(with({"label", "reprint"}, kSerial)).out, "reprinted\n");
    std::vector<std::uint16_t> commands;
    for (const auto &[command, payload] : printer_->Commands()) {
        commands.push_back(command);
    }
    EXPECT_NE(std::find(commands.begin(), commands.end(), 0x500C), commands.end());
    // "label reprint" was the last verb run, so its command must be the last the printer received.
    EXPECT_EQ(commands.back(), 0x5002);
}

// No board is plugged in: the verb reads and checks files alone and needs no device.
TEST_F(TorviLabelTest, LoadShowsTheFormatsAndRefusesBadFiles) {
    const std::string two = WriteFormat("f2.fmt", 2, {{1, 1}, {8, 0}});
    const ToolRun text = torvi({"label", "load", two});
    ASSERT_EQ(text.status, 0) << text.err;
    // Loading shows the index as it stands in the file, 8.0, where printing reports the same field
    // as 8.1.
    EXPECT_EQ(text.out, "format 2 (number 42) from " + two + ": 2 items: 1.1 8.0\n");
    const json doc = parse(torvi({"--json", "label", "load", two}));
    EXPECT_EQ(doc["formats"][0]["format"], 2);
    EXPECT_EQ(doc["formats"][0]["items"][1], (json{{"type", 8}, {"index", 0}}));

    // Byte 23 claims one item, which calls for 40 + 24 = 64 bytes, but the file has 100.
    const std::string junk = WriteFile("junk.fmt", sim::Bytes(100, 1));
    const ToolRun bad = torvi({"label", "load", two, junk});
    // One bad file fails the whole run, even though the file named before it is good.
    EXPECT_EQ(bad.status, 10);
    EXPECT_EQ(bad.err,
              "torvi label load: " + junk +
                  " is not a label format file (a 40-byte head giving its items, then 24 bytes for each "
                  "item, 128 items at most)\n");
    const json missing = parse(torvi({"--json", "label", "load", Scratch() + "/none.fmt"}));
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"]["code"], -4);
}

// Every download goes in numbered blocks under its own command, the file as it is, with progress.
TEST_F(TorviLabelTest, DownloadsOnUsb) {
    sim::UsbLabelBoard &board = PlugUsbBoard();
    sim::Bytes map(700);
    for (std::size_t i = 0; i < map.size(); ++i) {
        // Multiplying by 13 and cutting to a byte gives 256 different values in a row, so bytes
        // that are lost or moved within them are noticed.
        map[i] = static_cast<std::uint8_t>(i * 13);
    }
    const std::string map_file = WriteFile("map.bin", map);
    const std::string format = WriteFormat("f9.fmt", 9, {{1, 1}});
    std::ifstream in(format, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    sim::Bytes format_sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // WriteFormat put a '9' there. The library ends the number text at this byte, so what arrives
    // has a zero in its place.
    format_sent[15] = 0;

    struct Case {
        std::vector<std::string> args;
        std::uint16_t command;
        std::uint8_t p2;
        sim::Bytes data;
        std::string out;
    };
    // p2 carries the number of the format or of the bakmap. For the format it comes from the file,
    // for the bakmap from the command line; the font has none and sends 0.
    for (const Case &c : std::vector<Case>{
             {{"format", format}, 0x981E, 9, format_sent, "format downloaded from " + format},
             {{"bakmap", "3", map_file}, 0x981F, 3, map, "bakmap downloaded from " + map_file},
             {{"bakmap", "--data", "4", map_file}, 0x9820, 4, map, "bakmap data downloaded from " + map_file},
             {{"font", "--command", "0x9821", map_file},
              0x9821,
              0,
              map,
              "font downloaded from " + map_file}}) {
        const ToolRun run = torvi(with({"label", "download"}, c.args));
        ASSERT_EQ(run.status, 0) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, c.out + "\n");
        EXPECT_NE(run.err.find("progress 100%\n"), std::string::npos) << run.err;
        // The board keeps the transfers of the earlier cases too, so the newest one is taken.
        const sim::BlockTransfer sent = board.printer().Transfers().back();
        EXPECT_EQ(sent.command, c.command) << testing::PrintToString(c.args);
        EXPECT_EQ(sent.p2, c.p2);
        EXPECT_EQ(sent.data, c.data);
        EXPECT_EQ(sent.fault, "");
    }
    const json doc = parse(torvi({"--json", "label", "download", "bakmap", "1", map_file}));
    EXPECT_EQ(doc["command"], "label download bakmap");
    EXPECT_EQ(doc["progress_percent"], 100);
    EXPECT_EQ(doc["downloaded"], "bakmap");
}

TEST_F(TorviLabelTest, LabelFailures) {
    // Run before any board is plugged in, so that the search on USB comes up empty and the message
    // points to the serial option.
    EXPECT_EQ(
        torvi({"label", "status"}).err,
        "torvi label status: no label scale board on USB; name its serial line with --device /dev/...\n");
    PlugSerialBoard();
    // Two fields to fill, a text and a whole number, which the cases below overfill or give the
    // wrong kind of value.
    const std::string format = WriteFormat("f5.fmt", 5, {{1, 1}, {8, 0}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The last file has 63 bytes, one short of the 64 that a head and a single item take. The two
    // file cases differ in status: 6 for a missing file, 10 for a malformed one.
    for (const Case &c : std::vector<Case>{
             {{"print", "--load", format, "6"}, 2, "format 6 is not among the files given with --load"},
             {{"print", "--load", format, "5", "a", "b", "c"},
              2,
              "format 5 has 2 fields to fill; 3 texts given"},
             {{"print", "--load", format, "5", "a", "many"},
              2,
              "field 8.1 takes a whole number, not \"many\""},
             {{"print", "--load", format, "5", "-f", "12.1=x"}, 2, "--field 12.1=x: give TYPE.INDEX=TEXT"},
             {{"download", "format", Scratch() + "/none.fmt"}, 6, "none.fmt: No such file or directory"},
             {{"download", "format", WriteFile("short.fmt", sim::Bytes(63, 0))},
              10,
              "short.fmt is not a label format file"}}) {
        const ToolRun run = torvi(with(with({"label"}, c.args), kSerial));
        EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << run.err;
    }
    // All the mistakes above must be found before anything is sent, so the printer has seen
    // neither a label nor a transfer.
    EXPECT_TRUE(printer_->Labels().empty());
    EXPECT_TRUE(printer_->Transfers().empty());

    // The board refuses every try of the label's block: the refusal, and no label printed.
    printer_->ScriptBlocks({sim::LabelPrinterBoard::BlockAnswer::Refuse,
                            sim::LabelPrinterBoard::BlockAnswer::Refuse,
                            sim::LabelPrinterBoard::BlockAnswer::Refuse});
    // One text for two fields is accepted; only a surplus is an error. The run therefore gets as
    // far as the board, which refuses.
    const json refused =
        parse(torvi(with({"--json", "label", "print", "--load", format, "5", "a"}, kSerial)));
    EXPECT_EQ(refused["error"]["name"], "refused");
    EXPECT_TRUE(printer_->Labels().empty());
    // Nothing answers on another line.
    terminal_->AddSerial("/dev/ttyS4");
    EXPECT_EQ(torvi({"label", "feed", "--device", "/dev/ttyS4"}).status, 4);
}

// A firmware file: the 8192-byte header, then the image with the board's tag at file offset 17492.
sim::Bytes firmware_file(std::uint8_t tag0) {
    // 17592 bytes in all. The tag at 17492 lies 9300 bytes into the image, past the header.
    sim::Bytes f(8192 + 9400);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Adding the number of the 256-byte block makes the blocks differ from one another: byte 0
        // is 0 and byte 256 is 1. Blocks written in the wrong order would be noticed.
        f[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    }
    // With '3' behind it this gives the tag "M3" or "X3", depending on the argument.
    f[17492] = tag0;
    f[17493] = '3';
    return f;
}

// On USB the board leaves for its update mode, takes the image there and comes back.
TEST_F(TorviLabelTest, UpdateScaleOnUsb) {
    sim::UsbLabelBoard &board = PlugUsbBoard();
    // Files that cannot be this board's firmware are refused as such, before any progress.
    const std::string other = WriteFile("other.bin", firmware_file('X'));
    // Exactly the header and no image, the longest file that still has nothing to send.
    const std::string header_only = WriteFile("header.bin", sim::Bytes(8192, 0));
    const ToolRun wrong = torvi({"update", "scale", other});
    EXPECT_EQ(wrong.status, 10);
    EXPECT_EQ(wrong.err, "torvi update scale: " + other +
                             " is firmware for another board: its board tag is \"X3\", and this board takes "
                             "\"M3\"; nothing was sent\n");
    const json wrong_doc = parse(torvi({"--json", "update", "scale", other}));
    EXPECT_EQ(wrong_doc["command"], "update scale");
    // The same refusal seen through JSON: the library's code -9 under the name that goes with exit
    // status 10.
    EXPECT_EQ(wrong_doc["error"]["code"], -9);
    EXPECT_EQ(wrong_doc["error"]["name"], "malformed");
    const ToolRun header = torvi({"update", "scale", header_only});
    EXPECT_EQ(header.status, 10);
    EXPECT_EQ(header.err, "torvi update scale: " + header_only +
                              " is not a firmware file for the label scale board: it holds 8192 bytes, and a "
                              "firmware file is a header of 8192 bytes followed by the image\n");
    EXPECT_TRUE(board.printer().UpdateCommands().empty()) << "the board is not put into update mode";

    const sim::Bytes good = firmware_file('M');
    const std::string path = WriteFile("fw.bin", good);
    const ToolRun run = torvi({"update", "scale", path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "label scale board firmware updated from " + path + "\n");
    EXPECT_NE(run.err.find("progress 100%\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("waiting up to 60 s for it to come back on USB as \"Update-Printer\"\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(board.UpdatePlugs(), 1);
    // Plugging the board in at the start counts as the first normal plug, so the second is its
    // return after the update.
    EXPECT_TRUE(board.WaitForNormalPlugs(2, 10s));
    sim::Bytes image(good.begin() + 8192, good.end());
    // Rounds up to whole blocks of 256: 9400 + 255 = 9655, divided by 256 gives 37, and 37 * 256 =
    // 9472. The last 72 bytes are zero, and the header is not part of what the board stores.
    image.resize((image.size() + 255) / 256 * 256, 0);
    EXPECT_EQ(board.printer().FirmwareImage(), image);
    EXPECT_TRUE(board.printer().ChecksumMatches());

    EXPECT_EQ(torvi({"update", "scale", Scratch() + "/none.bin"}).status, 6);
}

// The first interrupt during the update lets the transfer finish and says so; the board weighs again
// afterwards. A second one ends the tool at once, saying in what state the board was left.
TEST_F(TorviLabelTest, UpdateScaleInterrupted) {
    sim::UsbLabelBoard &board = PlugUsbBoard();
    board.SetUpdateDeviceDelay(std::chrono::milliseconds(1500));  // the signals land within the update
    const std::string path = WriteFile("fw.bin", firmware_file('M'));
    {
        tooltest::RunningTool update(TORVI_PROGRAM, {"update", "scale", path});
        // The signal is sent only once the update has begun, so it meets the handling meant for a
        // running transfer.
        ASSERT_TRUE(update.WaitForErr("progress 0%"));
        update.Signal(SIGINT);
        ASSERT_TRUE(update.WaitForErr("Interrupt again"));
        const ToolRun run = update.Finish();
        // An interrupted update that reached its end is a success, and the status says so.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "label scale board firmware updated from " + path + "\n");
        EXPECT_NE(
            run.err.find("torvi update scale: interrupted; the transfer goes on to its end, since stopping "
                         "it now would leave the board in update mode with part of its firmware written "
                         "and its weight reports off. Interrupt again to stop at once anyway.\n"),
            std::string::npos)
            << run.err;
    }
    EXPECT_TRUE(board.printer().ChecksumMatches());
    // The board has to be back in its normal mode before it can be asked for a weight.
    ASSERT_TRUE(board.WaitForNormalPlugs(2, 10s));
    EXPECT_EQ(torvi({"scale", "weigh"}).status, 0);

    // The second round sends SIGTERM first and SIGINT second, so both signals have to count
    // towards the same two steps.
    tooltest::RunningTool update(TORVI_PROGRAM, {"update", "scale", path});
    ASSERT_TRUE(update.WaitForErr("progress 0%"));
    update.Signal(SIGTERM);
    // Waiting for the notice makes sure the first signal has been handled before the next one is
    // sent.
    ASSERT_TRUE(update.WaitForErr("Interrupt again"));
    update.Signal(SIGINT);
    const ToolRun run = update.Finish();
    ASSERT_TRUE(run.exited);
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by an interrupt.
    // It is still an ordinary exit, asserted above.
    EXPECT_EQ(run.status, 130);
    EXPECT_NE(
        run.err.find("torvi update scale: stopped during the transfer: the board is in update mode with "
                     "part of its firmware written and its weight reports off; run \"torvi update scale " +
                     path + "\" again to finish the update.\n"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

// A board that never comes back in update mode: what is awaited, for how long, and a time-out.
TEST_F(TorviLabelTest, UpdateScaleTimesOutWaitingForTheUpdateDevice) {
    sim::UsbLabelBoard &board = PlugUsbBoard();
    // No delay at all means that the update device does not appear. The wait of up to 60 s stays
    // within the 120 s that Finish allows.
    board.SetUpdateDeviceDelay(std::nullopt);
    const ToolRun run = torvi({"update", "scale", WriteFile("fw.bin", firmware_file('M'))});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(
        run.err.find("torvi update scale: the board restarts in its update mode; waiting up to 60 s for it "
                     "to come back on USB as \"Update-Printer\"\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("torvi update scale: time-out: the board left for its update mode but did not come "
                     "back on USB as \"Update-Printer\" within 60 s; no firmware was sent."),
        std::string::npos)
        << run.err;
    // A time-out must not be worded as a refusal, since the board did not answer at all.
    EXPECT_EQ(run.err.find("refused"), std::string::npos) << run.err;
}

// The man page's examples, as the page shows them, on a terminal with the devices it names.
TEST_F(TorviLabelTest, ManPageExamplesRun) {
    PlugPrinter();
    PlugDisplay();
    // The device paths have to be those written in the page: the scale on ttyS1 and the label
    // board on ttyS2.
    auto scale_line = terminal_->AddSerial("/dev/ttyS1");
    terminal_->Attach<sim::LabelScaleBoardModel>(*scale_line, scale_line).Put(1250);
    printer_ = std::make_shared<sim::LabelPrinterBoard>();
    sim::AttachSerialLabelBoard(*terminal_, terminal_->AddSerial("/dev/ttyS2"), printer_);
    auto peripheral = terminal_->Plug(sim::HidPeripheralSpec(6));
    terminal_->Attach<sim::HidPeripheralModel>(*peripheral, 0, "HP V9.99");
    // The page names its files without a folder; this picture and the format below take their
    // place when the words are read.
    const std::string picture = Scratch() + "/receipt.png";
    ASSERT_EQ(std::system(("convert -size 200x40 xc:black " + picture).c_str()), 0);
    const std::string format = WriteFormat("price.fmt", 2, {{1, 1}, {1, 2}, {8, 0}});

    std::ifstream page(TORVI_MAN_PAGE);
    ASSERT_TRUE(page) << TORVI_MAN_PAGE;
    std::vector<std::vector<std::string>> examples;
    bool in_examples = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0) {
            // A heading both opens and closes the part that is read: lines count from ".SH
            // EXAMPLES" up to the next ".SH".
            in_examples = line == ".SH EXAMPLES";
            continue;
        }
        // Man pages write a plain hyphen as "\\-", so "\\-\\-device" has to be turned back into
        // "--device" before it can be used as an argument.
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) {
            line.replace(at, 2, "-");
        }
        if (!in_examples || line.rfind("torvi ", 0) != 0) {
            continue;
        }
        // Drops the six characters of "torvi " and splits the rest at spaces. Quotes are not
        // understood, so the examples have to do without them.
        std::istringstream words(line.substr(6));
        std::vector<std::string> args;
        for (std::string w; words >> w;) {
            args.push_back(w == "receipt.png" ? picture : w == "price.fmt" ? format : w);
        }
        examples.push_back(args);
    }
    // Guards against a page whose layout changed: with no examples found, the loop below would
    // pass without running anything.
    ASSERT_GE(examples.size(), 10u);
    // Run in the order of the page on the same devices, so an example meets the state its
    // predecessors left.
    for (const std::vector<std::string> &args : examples) {
        const ToolRun run = torvi(args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(args) << run.err;
        EXPECT_FALSE(run.out.empty()) << testing::PrintToString(args);
    }
    // Shows that an example really reached the label printer and did not merely end with status 0.
    EXPECT_TRUE(printer_->WaitForLabels(1, 10s));
}

// A plain TEST without the fixture: help has to work where no simulated terminal was set up.
TEST(TorviCommandLine, HelpOnEveryVerb) {
    const std::vector<std::string> verbs = {"list",
                                            "watch",
                                            "printer",
                                            "printer status",
                                            "printer print",
                                            "printer cut",
                                            "printer drawer",
                                            "printer feed",
                                            "printer escpos",
                                            "display",
                                            "display text",
                                            "display bmp",
                                            "display clear",
                                            "display backlight",
                                            "display contrast",
                                            "board",
                                            "board beep",
                                            "board version",
                                            "board temperatures",
                                            "board clock",
                                            "board battery",
                                            "board power",
                                            "board mac",
                                            "label",
                                            "label status",
                                            "label load",
                                            "label print",
                                            "label feed",
                                            "label reprint",
                                            "label download",
                                            "label download format",
                                            "label download bakmap",
                                            "label download font",
                                            "update",
                                            "update coprocessor",
                                            "update scale"};
    for (const std::string &verb : verbs) {
        // The words of the verb become separate arguments, as a shell would pass them.
        std::vector<std::string> args;
        std::istringstream words(verb);
        for (std::string w; words >> w;) {
            args.push_back(w);
        }
        args.push_back("--help");
        const ToolRun run = torvi(args);
        EXPECT_EQ(run.status, 0) << verb;
        EXPECT_NE(run.out.find("Usage: torvi " + verb), std::string::npos) << verb << ":\n" << run.out;
        // A verb (not a group) shows the program's options that apply to it and examples of itself.
        if (verb.find(' ') != std::string::npos || verb == "list" || verb == "watch") {
            // "label download" has a space in its name and so gets past the test above, but it is
            // a group of three verbs.
            if (verb == "label download" || verb == "update") {
                continue;
            }
            EXPECT_NE(run.out.find("  -j,--json "), std::string::npos) << verb << ":\n" << run.out;
            EXPECT_NE(run.out.find("Examples:\n  torvi " + verb), std::string::npos) << verb << ":\n"
                                                                                     << run.out;
            // The named verbs find their source without a device option. The comparison below
            // works both ways: the option must be shown where it applies and be absent where it
            // does not.
            const bool opens_named_device = verb != "list" && verb != "watch" && verb != "label load" &&
                                            verb != "board battery" && verb != "board power" &&
                                            verb != "board mac";
            EXPECT_EQ(run.out.find("  -d,--device ") != std::string::npos, opens_named_device)
                << verb << ":\n"
                << run.out;
        }
    }
    // "torvi help VERB" is "torvi VERB --help".
    const ToolRun help = torvi({"help", "scale", "weigh"});
    EXPECT_EQ(help.status, 0);
    // The two forms are compared character by character, so they cannot drift apart.
    EXPECT_EQ(help.out, torvi({"scale", "weigh", "--help"}).out);
    EXPECT_NE(torvi({"help"}).out.find("Usage: torvi [OPTIONS] SUBCOMMAND"), std::string::npos);
}

// An unknown verb or option is named, with the nearest that exists.
TEST(TorviCommandLine, UnknownWordsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The whole message is compared, including the command to ask for help, which has to name the
    // group or verb where the mistake was made. "--bogus" is close to no option, so nothing is
    // suggested.
    for (const Case &c : std::vector<Case>{
             {{"scales"},
              "torvi: 'scales' is not a verb of \"torvi\"; did you mean 'scale'? (see \"torvi --help\")\n"},
             {{"--bogus"}, "torvi: \"torvi\" has no option '--bogus' (see \"torvi --help\")\n"},
             {{"scale", "weihg"},
              "torvi: 'weihg' is not a verb of \"torvi scale\"; did you mean 'weigh'? (see \"torvi scale "
              "--help\")\n"},
             {{"printer", "cut", "--hlaf"},
              "torvi: \"torvi printer cut\" has no option '--hlaf'; did you mean '--half'? (see \"torvi "
              "printer cut "
              "--help\")\n"},
             // A global option after the verb, and the value of an option, are not unknown words.
             {{"-j", "watch", "--count", "2", "--jsno"},
              "torvi: \"torvi watch\" has no option '--jsno'; did you mean '--json'? (see \"torvi watch "
              "--help\")\n"},
         }) {
        const ToolRun run = torvi(c.args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << testing::PrintToString(c.args);
        // Usage errors go to the error output alone, so a script reading the output gets nothing
        // to misread.
        EXPECT_EQ(run.out, "");
    }
}

// Ranges and combinations the parser refuses, in whole numbers and in words.
TEST(TorviCommandLine, OptionChecks) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Covers an option, a positional number, an option that depends on another, and a range; 40
    // lies beyond the 31 formats can go up to.
    for (const Case &c : std::vector<Case>{
             {{"watch", "--count", "0"}, "--count: takes a whole number of 1 or more, not 0"},
             {{"printer", "feed", "-3"}, "N: takes a whole number of 1 or more, not -3"},
             {{"scale", "weigh", "--count", "2"}, "--count requires --watch"},
             {{"label", "print", "--load", "f.fmt", "40", "x"}, "Value 40 not in range 0 to 31"},
         }) {
        const ToolRun run = torvi(c.args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(c.args);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << run.err;
        // Limits must be shown as whole numbers; this text would appear if one were printed as a
        // floating-point value.
        EXPECT_EQ(run.err.find("0.000000"), std::string::npos) << run.err;
    }
    EXPECT_NE(torvi({"label", "print", "--help"}).out.find("INT in [0 - 31]"), std::string::npos);
}

TEST(TorviCommandLine, UsageErrorsExitWithTwo) {
    // The first entry is empty: the bare command without a verb is a usage error as well. The
    // others are unknown or incomplete verbs and values out of range, such as 256 for the
    // contrast.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{},
                                               {"bogus"},
                                               {"printer"},
                                               {"printer", "feed", "0"},
                                               {"printer", "--width", "500", "cut"},
                                               {"display", "contrast", "256"},
                                               {"display", "backlight", "dim"},
                                               {"watch", "--count", "-1"},
                                               {"label", "print", "2"},
                                               {"label", "print", "--load", "f", "256"},
                                               {"label", "download", "font", "f"},
                                               {"label", "download", "bakmap", "256", "f"},
                                               {"label", "--baud", "300", "feed"},
                                               {"update", "scale"}}) {
        const ToolRun run = torvi(args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(args) << run.err;
        // The wording is left to the tests above; here it is enough that the person is told
        // something.
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
