// Receipt printer output on the simulated terminal: every sequence on the wire, dot images in raster
// blocks, what the paper shows, paper end, cancelling a printout from another thread, BMP files drawn
// by ImageMagick, and the log file utility.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "tests/printer/printer_fixture.h"

// Calls the printer library and compares the commands and paper recorded by a simulated printer
// with the expected ones. A test opens the printer, sends something, waits until a known number of
// commands has arrived, and then checks their kinds and bytes. Where that number can't be known,
// as after a cancel, a final AL_Printer_Init marks the end of the stream. Tests that stall the
// printer run the printout on a second thread, so the test thread can cancel it or time it. The
// picture tests let ImageMagick draw a BMP and read it back as a bitmap, which the printed dots
// must equal.
extern char **environ;

namespace printer_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An image whose every byte tells its row and column apart.
Bytes numbered(std::size_t size, int row_bytes) {
    // Neighbouring bytes differ by 3 along a row and by 5 down a column, so a shifted or swapped
    // row shows up in a comparison. With 72 bytes per row, byte 73 is row 1, column 1: 5 + 3 + 1 =
    // 9. Larger sums wrap at 256.
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>((i / row_bytes) * 5 + i % row_bytes * 3 + 1);
    }
    return image;
}

// The raster blocks of a printout, each with the ESC J 0 that must follow it.
std::vector<sim::PrintCommand> raster_blocks(const std::vector<sim::PrintCommand> &sent) {
    std::vector<sim::PrintCommand> blocks;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].kind == Kind::Raster) {
            // This check does not stop the loop, so the `if` below is still needed to keep a
            // raster block at the very end from reading past the vector.
            EXPECT_LT(i + 1, sent.size());
            if (i + 1 < sent.size()) {
                EXPECT_EQ(sent[i + 1].kind, Kind::FeedDots) << "block " << blocks.size() << " not closed";
                EXPECT_EQ(sent[i + 1].value, 0);
            }
            blocks.push_back(sent[i]);
        }
    }
    return blocks;
}

// `bytes` and `kinds` run in parallel, one entry per command the printer decodes, because one call
// may send several: the cash drawer sends two. `send` is a plain function pointer, so the lambdas
// in the table cannot capture anything.
struct SequenceCase {
    const char *name;
    int (*send)();
    std::vector<Bytes> bytes;
    std::vector<Kind> kinds;
};

TEST_F(PrinterTest, EverySequenceOnTheWire) {
    const std::vector<SequenceCase> cases = {
        {"full cut", [] { return AL_Printer_Cut(); }, {{0x1D, 0x56, 0x00}}, {Kind::FullCut}},
        {"partial cut", [] { return AL_Printer_HalfCut(); }, {{0x1D, 0x56, 0x01}}, {Kind::PartialCut}},
        {"speed 0", [] { return AL_Printer_SetSpeed(0); }, {{0x1D, 0x45, 0x00}}, {Kind::Speed}},
        {"speed 1", [] { return AL_Printer_SetSpeed(1); }, {{0x1D, 0x45, 0x10}}, {Kind::Speed}},
        {"speed 2", [] { return AL_Printer_SetSpeed(2); }, {{0x1D, 0x45, 0x20}}, {Kind::Speed}},
        {"cash drawer",
         [] { return AL_Printer_OpenDrawer(); },
         {{0x1B, 0x71, 0x00, 0x3C, 0xFF}, {0x1B, 0x43, 0x00, 0x00, 0x00}},
         {Kind::DrawerPulse, Kind::DrawerSecond}},
        {"initialise", [] { return AL_Printer_Init(); }, {{0x1B, 0x40}}, {Kind::Initialise}},
    };
    sim::ReceiptPrinter &p = Open();
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's commands; otherwise the wait below would be met by them at
        // once and compare the wrong bytes.
        p.ClearCommands();
        ASSERT_EQ(c.send(), 0);
        const auto sent = Commands(c.bytes.size());
        // Must be fatal: the loop indexes the expected vectors by the number of commands received.
        ASSERT_EQ(sent.size(), c.bytes.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].kind, c.kinds[i]);
            EXPECT_THAT(sent[i].bytes, ElementsAreArray(c.bytes[i]));
        }
    }
    // Only speeds 0 to 2 exist; the values just outside either end are refused with -6.
    EXPECT_EQ(AL_Printer_SetSpeed(3), -6);
    EXPECT_EQ(AL_Printer_SetSpeed(-1), -6);
    p.ClearCommands();
    ExpectNothingWritten();
    // Clearing the commands does not clear the receipts. The two come from the first two cases,
    // full cut and then half cut, so index 1 is the partial one. Reordering the table would break
    // this.
    EXPECT_EQ(p.Receipts().size(), 2u) << "each cut ended a receipt";
    EXPECT_TRUE(p.Receipts()[1].partial_cut);
}

// `size` is in bytes and need not be a whole number of rows. `rows` holds the expected height of
// each block in print order.
struct SplitCase {
    int type;
    unsigned size;
    std::vector<int> rows;
};

// Combines the printer fixture with a parameter, so every split case starts on a fresh terminal
// and printer.
class RasterSplit : public PrinterTest, public ::testing::WithParamInterface<SplitCase> {};

// Blocks of 24 dot rows; the shorter last block has the rows that hold its bytes, its last row
// completed with zero bytes.
TEST_P(RasterSplit, BlocksOfTheDotImage) {
    const SplitCase &c = GetParam();
    sim::ReceiptPrinter &p = Open(c.type);
    // Bytes per dot row, one bit per dot: 384 / 8 = 48 and 576 / 8 = 72.
    const int w = c.type == 0 ? 48 : 72;
    const Bytes image = numbered(c.size, w);
    ASSERT_EQ(AL_Printer_PrintDot(image.data(), c.size), 0);
    // One Initialise, then a raster command and its ESC J 0 for each block: three blocks make 1 +
    // 2 * 3 = 7 commands.
    const auto sent = Commands(1 + 2 * c.rows.size());
    EXPECT_EQ(sent.at(0).kind, Kind::Initialise);
    const auto blocks = raster_blocks(sent);
    ASSERT_EQ(blocks.size(), c.rows.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(blocks[i].fault, "");
        // The eight header bytes: GS v 0 with mode 0, then the row width in bytes and the row
        // count, each low byte first. Both stay under 256 here, so their high bytes are zero.
        EXPECT_THAT(blocks[i].bytes, ElementsAre(0x1D, 0x76, 0x30, 0x00, w, 0x00, c.rows[i], 0x00));
        EXPECT_EQ(blocks[i].row_bytes, w);
        EXPECT_EQ(blocks[i].rows, c.rows[i]);
    }
    // The paper: the image, then zero bytes up to the last whole row.
    const sim::Receipt paper = p.Paper();
    int total_rows = 0;
    for (int r : c.rows) {
        total_rows += r;
    }
    ASSERT_EQ(paper.rows, total_rows);
    Bytes expected = image;
    // For 2410 bytes at 48 per row, the blocks have 24 + 24 + 3 = 51 rows, or 2448 bytes, so 38
    // zero bytes follow the image.
    expected.resize(static_cast<std::size_t>(total_rows) * w, 0);
    EXPECT_EQ(paper.dots, expected);
}

// The cases cover whole rows, a partial last row, exactly full blocks and a single byte. For
// example, 3556 bytes at 72 per row are 49 rows and 28 bytes, so 50 rows split into 24, 24 and 2;
// 1729 is one byte more than a full block and costs a second block of one row.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, RasterSplit,
                         ::testing::Values(SplitCase{0, 2400, {24, 24, 2}}, SplitCase{0, 2410, {24, 24, 3}},
                                           SplitCase{0, 1152, {24}}, SplitCase{0, 1, {1}},
                                           SplitCase{1, 3456, {24, 24}}, SplitCase{1, 3556, {24, 24, 2}},
                                           SplitCase{1, 1729, {24, 1}}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique in the suite, so a new case needs its own pair of width
                             // and size.
                             return std::to_string(info.param.type == 0 ? 384 : 576) + "dots_" +
                                    std::to_string(info.param.size) + "bytes";
                         });

TEST_F(PrinterTest, DotImagesThatAreNotPrinted) {
    sim::ReceiptPrinter &p = Open(1);
    const Bytes image(72 * 30, 0xFF);
    EXPECT_EQ(AL_Printer_PrintDot(nullptr, 72), -6);
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), 0), -6);
    EXPECT_EQ(AL_Printer_PrintBmpFile(nullptr), -6);
    EXPECT_EQ(AL_Printer_PrintBmpFile("/nonexistent/receipt.bmp"), -1);
    // An unsupported printer type leaves no dot rows to print in.
    EXPECT_EQ(AL_Printer_setDotWidth(9), -1);
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), -6);
    EXPECT_EQ(AL_Printer_Feed(3), -6);
    // Restores the width, so that the refusals below come from the row count and not from the
    // missing width. The call returns the type it set.
    EXPECT_EQ(AL_Printer_setDotWidth(1), 1);
    EXPECT_EQ(AL_Printer_Feed(0), -6);
    EXPECT_EQ(AL_Printer_Feed(-4), -6);
    // At 72 bytes per row this would take about 154 billion bytes, far beyond the unsigned size a
    // dot image is passed with.
    EXPECT_EQ(AL_Printer_Feed(INT_MAX), -6) << "more empty rows than a dot image can hold";
    EXPECT_TRUE(p.QueriedBytes().empty()) << "nothing was even asked";
    ExpectNothingWritten();

    // Paper end: returned as it came, nothing printed; busy does not stop a printout.
    p.SetStatusBytes({0, 0x20, 0, 0, 0});
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), 2);
    ExpectNothingWritten();
    p.SetStatusBytes({0, 0x08, 0, 0, 0});
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), 0);
    // 30 rows make blocks of 24 and 6: one Initialise plus two pairs is five commands. The count
    // starts at zero because ExpectNothingWritten cleared the record.
    EXPECT_EQ(raster_blocks(Commands(5)).size(), 2u);
    // A status query without answer gives -2 before anything is written.
    ASSERT_TRUE(WatchEnded());
    // The busy printout's commands are still recorded; without this, the check at the end would
    // take them for something written by the failed call.
    p.ClearCommands();
    plugged_.status->InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), 72), -2);
    ExpectNothingWritten();
}

// Feeding goes out as an all-zero dot image through the same block split, not as a feed command
// with a row count: 30 rows arrive as blocks of 24 and 6.
TEST_F(PrinterTest, FeedPrintsEmptyRows) {
    sim::ReceiptPrinter &p = Open(0);
    ASSERT_EQ(AL_Printer_Feed(30), 0);
    const auto blocks = raster_blocks(Commands(5));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].rows, 24);
    EXPECT_EQ(blocks[1].rows, 6);
    const sim::Receipt paper = p.Paper();
    EXPECT_EQ(paper.rows, 30);
    EXPECT_EQ(paper.dark_dots(), 0);
}

TEST_F(PrinterTest, CancelFromAnotherThreadStopsThePrintout) {
    sim::ReceiptPrinter &p = Open(1);
    p.SetSilent(true);
    // Longer than the node's buffers hold, so the printout waits for the printer mid-way.
    const unsigned blocks = 200;
    // 1728 bytes are one full block, 24 rows of 72 bytes, so the image is 345,600 bytes long.
    const Bytes image(static_cast<std::size_t>(blocks) * 1728, 0x0F);
    p.HoldAfterRasterBlocks(1);
    auto printing = std::async(std::launch::async, [&image] {
        return AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size()));
    });
    // Cancelling before the printer is held could come ahead of the printout, which clears an
    // earlier cancel and would then print whole.
    ASSERT_TRUE(p.WaitHeld(5s));
    // The status thread follows the printout and may read the cancel's reply first (-2).
    const int cancelled = AL_Printer_Cancle();
    EXPECT_TRUE(cancelled == 0 || cancelled == -2) << cancelled;
    // Release comes after the cancel, so the blocked writer finds the cancel already set when the
    // printer takes data again.
    p.Release();
    EXPECT_EQ(printing.get(), 0) << "a cancelled printout is a success";
    EXPECT_EQ(p.cancels(), 1);
    // Everything written arrives; it ends with a whole block.
    ASSERT_EQ(AL_Printer_Init(), 0);
    std::vector<sim::PrintCommand> sent;
    // The printout itself starts with an Initialise, so a last command of that kind is not enough:
    // with only one command received, it would be the printout's own. More than one, ending in
    // Initialise, means the marker has arrived.
    ASSERT_TRUE(eventually([&] {
        sent = p.Commands();
        return !sent.empty() && sent.back().kind == Kind::Initialise && sent.size() > 1;
    }));
    // Removes the marker, so that the last command left is the printout's own and can be checked
    // for the closing ESC J 0.
    sent.pop_back();
    const auto printed = raster_blocks(sent);
    EXPECT_GE(printed.size(), 1u);
    EXPECT_LT(printed.size(), blocks) << "the rest was not sent";
    EXPECT_EQ(sent.back().kind, Kind::FeedDots);
    for (const auto &c : sent) {
        EXPECT_EQ(c.fault, "");
    }
}

// A printer that stops taking data in the middle of a printout: the printout fails once the print
// node took nothing for the write bound, instead of waiting without limit with the print lock held,
// and the next command gets the channel.
TEST_F(PrinterTest, PrinterThatStopsTakingDataFailsThePrintout) {
    sim::ReceiptPrinter &p = Open(1);
    p.SetSilent(true);
    const Bytes image(static_cast<std::size_t>(200) * 1728, 0x0F);
    // The 60 s hold outlasts the 20 s wait below, so a printout that returns in time ended by its
    // own bound and not because the printer resumed.
    p.HoldAfterRasterBlocks(1, 60s);
    auto printing = std::async(std::launch::async, [&image] {
        return AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size()));
    });
    ASSERT_TRUE(p.WaitHeld(5s));
    if (printing.wait_for(20s) != std::future_status::ready) {
        // The destructor of a future from std::async waits for its thread, so leaving the test
        // with the printer still held would hang here until the hold ended.
        p.Release();
        FAIL() << "the printout waited for the printer without limit";
    }
    EXPECT_EQ(printing.get(), -2);
    EXPECT_EQ(AL_Printer_RtStatus(), 6);
    p.Release();
    EXPECT_EQ(AL_Printer_Cut(), 0) << "the print lock was given back";
}

// A cancel while nothing prints is not kept: the next printout clears it and prints whole.
TEST_F(PrinterTest, ACancelBeforeAPrintoutDoesNotStopIt) {
    sim::ReceiptPrinter &p = Open(1);
    p.SetSilent(true);
    EXPECT_EQ(AL_Printer_Cancle(), 0);
    const Bytes image(3 * 1728, 0x0F);
    ASSERT_EQ(AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size())), 0);
    // Marks the end of the stream, as in the cancel test. It need not be removed here, since
    // raster_blocks skips other kinds.
    ASSERT_EQ(AL_Printer_Init(), 0);
    std::vector<sim::PrintCommand> sent;
    ASSERT_TRUE(eventually([&] {
        sent = p.Commands();
        return !sent.empty() && sent.back().kind == Kind::Initialise && sent.size() > 1;
    }));
    EXPECT_EQ(raster_blocks(sent).size(), 3u);
}

TEST_F(PrinterTest, FailedWriteMarksTheFailure) {
    // A printer interface without an output endpoint refuses every write.
    sim::UsbDeviceSpec desc = sim::ReceiptPrinterSpec();
    // Leaves only endpoint 0x81, whose top bit makes it an input: status can still be read, but
    // there is nowhere to write.
    desc.configs[0].interfaces[0].endpoints = {{0x81, 2, 64, 0, 'm'}};
    plugged_ = sim::PlugReceiptPrinter(*terminal_, 576, desc);
    // Opens directly and not through the fixture's Open(), which waits for the ESC @ to arrive and
    // would fail here.
    ASSERT_EQ(AL_Printer_Open(1, nullptr), 0) << "the unwritten ESC @ is not examined";
    EXPECT_EQ(AL_Printer_Cut(), -2);
    EXPECT_EQ(AL_Printer_RtStatus(), 6);
    EXPECT_NE(AL_Drawer_Status(), 3) << "the failure ended the watch";
    EXPECT_EQ(AL_Printer_HalfCut(), -2);
    EXPECT_EQ(AL_Printer_SetSpeed(0), -2);
    EXPECT_EQ(AL_Printer_OpenDrawer(), -2);
    EXPECT_EQ(AL_Printer_Init(), -2);
    const Bytes image(72, 1);
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), 72), -2);
    EXPECT_EQ(AL_Printer_RtStatus(), 6);
}

// Pictures drawn by ImageMagick; the expected dots are ImageMagick's own reading of the same file.
class BmpPrinting : public PrinterTest {
  protected:
    void SetUp() override {
        PrinterTest::SetUp();
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/torvi-printer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        PrinterTest::TearDown();
    }

    // Runs a program without a shell, so spaces and quotes in an argument reach it unchanged.
    // `args` is taken by value because argv points into its strings, which must stay alive and
    // writable until the spawn. The first entry gives way to /usr/bin/convert where that can be
    // executed; otherwise it is looked up on the PATH.
    static bool Run(std::vector<std::string> args) {
        if (access("/usr/bin/convert", X_OK) == 0) {
            args[0] = "/usr/bin/convert";
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return false;
        }
        int status = 0;
        // A signal can interrupt the wait before the child ends; it is then simply repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A receipt head: a logo and two lines of text, as a 1-bit BMP `width` dots wide.
    std::string DrawReceipt(int width) {
        const std::string bmp = dir_ + "/receipt" + std::to_string(width) + ".bmp";
        const std::string size = std::to_string(width) + "x100";
        EXPECT_TRUE(Run({"convert",
                         "-size",
                         size,
                         "xc:white",
                         "+antialias",
                         "-fill",
                         "black",
                         "-draw",
                         "circle 30,30 30,8",
                         "-draw",
                         "rectangle 60,10 100,50",
                         "-font",
                         "DejaVu-Sans",
                         "-pointsize",
                         "22",
                         "-draw",
                         "text 120,35 'TORVI MARKET'",
                         "-pointsize",
                         "16",
                         "-draw",
                         "text 10,85 'Total 12.50  Thank you!'",
                         "-draw",
                         "line 0,99 " + std::to_string(width - 1) + ",60",
                         "-monochrome",
                         "BMP3:" + bmp}));
        return bmp;
    }

    // A binary PBM: rows are padded to whole bytes, the leftmost dot is the highest bit, and a set
    // bit is black. Dot x = 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
    struct Pbm {
        int width = 0;
        int height = 0;
        Bytes rows;
        bool dot(int x, int y) const {
            return (rows[static_cast<std::size_t>(y) * ((width + 7) / 8) + x / 8] & (0x80 >> (x % 8))) != 0;
        }
    };
    Pbm Read(const std::string &bmp) {
        const std::string pbm = bmp + ".pbm";
        EXPECT_TRUE(Run({"convert", bmp, "PBM:" + pbm}));
        std::ifstream in(pbm, std::ios::binary);
        std::string magic;
        Pbm p;
        in >> magic >> p.width >> p.height;
        // Exactly one whitespace byte separates the height from the dots. Skipping whitespace in
        // general could swallow dot bytes that happen to look like it.
        in.get();
        p.rows.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_EQ(magic, "P4");
        return p;
    }

    std::string dir_;
};

TEST_F(BmpPrinting, PictureComesOutOfThePrinterAsDrawn) {
    for (int type : {0, 1}) {
        const int width = type == 0 ? 384 : 576;
        SCOPED_TRACE(std::to_string(width) + " dots");
        Plug(width);
        ASSERT_EQ(AL_Printer_Open(type, nullptr), 0);
        // Taken after Plug, which replaces the device; a reference from the previous round would
        // not be this printer.
        sim::ReceiptPrinter &p = printer();
        const std::string bmp = DrawReceipt(width);
        const Pbm expected = Read(bmp);
        ASSERT_EQ(expected.width, width);
        ASSERT_EQ(AL_Printer_PrintBmpFile(bmp.c_str()), 0);
        ASSERT_EQ(AL_Printer_Cut(), 0);
        // The cut completes the receipt, so it is sent before waiting for one.
        ASSERT_TRUE(p.WaitForReceipts(1, 3s));
        const sim::Receipt receipt = p.Receipts().at(0);
        ASSERT_EQ(receipt.width, width);
        ASSERT_EQ(receipt.rows, expected.height);
        int dark = 0;
        for (int y = 0; y < receipt.rows; ++y) {
            for (int x = 0; x < width; ++x) {
                // Fatal, so a shifted picture reports its first wrong dot and not tens of
                // thousands of them.
                ASSERT_EQ(receipt.dot(x, y), expected.dot(x, y)) << "dot " << x << "," << y;
                dark += receipt.dot(x, y) ? 1 : 0;
            }
        }
        // Two blank pictures would also match dot for dot. The filled rectangle alone, about 41 by
        // 41 dots, puts a properly drawn one well above this bound.
        EXPECT_GT(dark, 500) << "the logo and the text";
        if (sim::PngSupported()) {
            const std::string png = dir_ + "/out" + std::to_string(width) + ".png";
            ASSERT_TRUE(sim::SaveReceiptPng(receipt, png));
            const Pbm again = Read(png);
            EXPECT_EQ(again.rows, expected.rows) << "the saved PNG shows the same dots";
        }
        AL_Printer_Close();
        EXPECT_EQ(AL_Printer_PrintBmpFile(bmp.c_str()), -1)
            << "a good file, but the printer is closed: no dot width to convert it at";
        terminal_->Unplug(plugged_.device);
    }
}

TEST_F(BmpPrinting, SaveLogDataCreatesItsFileSafely) {
    const std::string cwd = std::filesystem::current_path();
    // SaveLogData writes to a relative name, so the working directory decides where the file
    // lands. It belongs to the whole process, as does the umask, and both are put back at the end.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // With an empty mask the file gets exactly the mode the library asks for; a usual mask of 022
    // would turn 0666 into 0644 and hide the difference.
    const mode_t old_mask = umask(0);
    const std::uint8_t first[] = {'a', 'b', 'c', 'd'};
    const std::uint8_t second[] = {'X', 'Y'};
    EXPECT_EQ(SaveLogData(first, 4, 0), 4);
    struct stat st {};
    ASSERT_EQ(lstat("prnbufdata.log", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(SaveLogData(second, 2, 0), 2) << "written from the start, not truncated";
    EXPECT_EQ(SaveLogData(second, 2, 1), 2);
    std::ifstream in("prnbufdata.log", std::ios::binary);
    // "abcd" overwritten from the start with "XY" gives "XYcd"; the last call, with 1 as its third
    // argument, appends "XY".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "XYcdXY");
    EXPECT_EQ(SaveLogData(nullptr, 2, 1), -1);
    EXPECT_EQ(SaveCurTime(), 0);

    // A symbolic link in its place is not followed, and its target is left as it was.
    ASSERT_EQ(unlink("prnbufdata.log"), 0);
    { std::ofstream("victim") << "keep"; }
    ASSERT_EQ(symlink("victim", "prnbufdata.log"), 0);
    EXPECT_EQ(SaveLogData(first, 4, 1), -1);
    std::ifstream victim("victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), std::istreambuf_iterator<char>()), "keep");
    ASSERT_EQ(unlink("prnbufdata.log"), 0);
    ASSERT_EQ(symlink("absent", "prnbufdata.log"), 0);
    EXPECT_EQ(SaveLogData(first, 4, 1), -1);
    EXPECT_FALSE(std::filesystem::exists("absent")) << "no file is created through a dangling link";
    umask(old_mask);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace printer_test
