// The label printer against the board model on a serial line and on USB: labels printed from loaded
// formats as the board decodes them, the format table, block transfers and downloads, status and the
// change filter, options and queries, ESC/POS receipts, and unplug in the middle of a transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "labelscale/label_fixture.h"
#include "sim/io.h"
#include "support/error_log.h"

namespace labeltest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Answer = sim::LabelPrinterBoard::BlockAnswer;

// Runs a test once per line type, with GetParam() choosing the line. Tests that depend on one line
// use LabelBoardTest directly.
class EveryLine : public LabelBoardTest, public ::testing::WithParamInterface<Line> {};

LabelData sample_data(const std::string &long_text) {
    // text10[63] points into this string, so it has to outlive the function. The next call
    // replaces the contents, which means the long text of an earlier LabelData must not be used
    // after it.
    static std::string keep;
    keep = long_text;
    LabelData d{};
    d.text1[0] = "Apples";
    d.text1[1] = "1.99";
    d.number6[1] = -250;
    d.number8 = 1234;
    d.text10[63] = keep.c_str();
    return d;
}

TEST_P(EveryLine, ALoadedFormatPrintsTheLabelTheDataDescribes) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    // The last three items have nothing to print: text1[8] is unset, group 6 ends at index 3 and
    // type 12 is unknown. They still travel as bare headers.
    const std::string path = files_.Write(
        "fmt3", format_file(3, {{1, 1}, {1, 2}, {6, 2}, {8, 5}, {10, 64}, {1, 9}, {6, 4}, {12, 1}}));
    ASSERT_EQ(AL_LabelPrinter_LoadFormat(path.c_str()), 3);
    // 300 characters push the label past one 256-byte block, so the join between blocks falls
    // inside this text.
    const std::string long_text(300, 'x');
    ASSERT_EQ(AL_LabelPrinter_Print(3, sample_data(long_text)), 0);
    // The decoded label is awaited before Labels()[0] is read, since that index is valid only once
    // a label has arrived.
    ASSERT_TRUE(board.WaitForLabels(1, 2s));
    const sim::PrintedLabel label = board.Labels()[0];
    EXPECT_EQ(label.fault, "");
    // The head carries "4" for format 3. On the board's side an element of length 0 reads as an
    // empty string.
    EXPECT_THAT(label.elements, ElementsAre(sim::LabelElement{0, 0, "4"}, sim::LabelElement{1, 1, "Apples"},
                                            sim::LabelElement{1, 2, "1.99"}, sim::LabelElement{6, 2, "-250"},
                                            sim::LabelElement{8, 5, "1234"},
                                            sim::LabelElement{10, 64, long_text}, sim::LabelElement{1, 9, ""},
                                            sim::LabelElement{6, 4, ""}, sim::LabelElement{12, 1, ""}));
    // 9 headers of 8 bytes and 1 + 6 + 4 + 4 + 4 + 300 text bytes: 391 bytes in two blocks.
    const auto transfers = board.Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].command, 0x5006);
    EXPECT_EQ(transfers[0].p2, 0);
    EXPECT_THAT(transfers[0].sequence, ElementsAre(0, 1));
    EXPECT_THAT(transfers[0].sizes, ElementsAre(256, 135));
    EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 100);
}

TEST_F(LabelBoardTest, TheFormatTableReplacesHoldsThirtyTwoAndPrintsOnlyUpToThirtyOne) {
    sim::LabelPrinterBoard &board = OpenPrinter(Line::Usb);
    torvi_test::take_errors();
    // Format 40 takes one of the 32 places, although its number can't be printed. The loop below
    // adds 0 to 30, another 31, which fills the table exactly.
    EXPECT_EQ(AL_LabelPrinter_LoadFormat(files_.Write("f40", format_file(40, {{1, 1}})).c_str()), 40);
    EXPECT_EQ(AL_LabelPrinter_Print(40, sample_data("")), -6) << "loaded, but above 31";
    // Print tells two failures apart: a number outside 0 to 31 gives -6, while a number in range
    // with no loaded format gives -1, as for 31 below.
    EXPECT_EQ(AL_LabelPrinter_Print(-1, sample_data("")), -6);
    for (int n = 0; n <= 30; ++n) {
        const std::string path = files_.Write("f" + std::to_string(n), format_file(n, {{1, 1}}));
        ASSERT_EQ(AL_LabelPrinter_LoadFormat(path.c_str()), n);
    }
    EXPECT_TRUE(torvi_test::take_errors().empty());
    // This would be the 33rd format, and its number isn't in the table, so there is no old entry
    // to replace.
    EXPECT_EQ(AL_LabelPrinter_LoadFormat(files_.Write("f31", format_file(31, {{1, 1}})).c_str()), -1);
    EXPECT_THAT(torvi_test::take_errors(),
                ElementsAre(::testing::StartsWith("LabelPrinter: Too many Label Infos! in func:"
                                                  "AL_LabelPrinter_LoadFormat line:")));
    EXPECT_EQ(AL_LabelPrinter_Print(31, sample_data("")), -1) << "not loaded";
    // A full table still takes a format whose number it holds, in place of the old one.
    EXPECT_EQ(AL_LabelPrinter_LoadFormat(files_.Write("f5b", format_file(5, {{2, 1}, {8, 0}})).c_str()), 5);
    LabelData d = sample_data("");
    d.text2[0] = "Pears";
    ASSERT_EQ(AL_LabelPrinter_Print(5, d), 0);
    ASSERT_TRUE(board.WaitForLabels(1, 2s));
    EXPECT_THAT(board.Labels()[0].elements,
                ElementsAre(sim::LabelElement{0, 0, "6"}, sim::LabelElement{2, 1, "Pears"},
                            sim::LabelElement{8, 0, "1234"}));

    Bytes short_file = format_file(6, {{1, 1}});
    // 64 bytes become 63, which no longer fits 40 + 24 * n.
    short_file.pop_back();
    const struct {
        const char *name;
        const char *path;
    } refused[] = {{"null path", nullptr}, {"missing file", "/nonexistent/format"}, {"malformed", nullptr}};
    const std::string malformed = files_.Write("short", short_file);
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // The malformed file's path is made after the table, so its row is recognised by the name
        // pointer and given the path here.
        EXPECT_EQ(AL_LabelPrinter_LoadFormat(c.name == refused[2].name ? malformed.c_str() : c.path), -1);
    }
}

// Each download function and the command, P2 and bytes it sends.
TEST_P(EveryLine, DownloadsGoInNumberedBlocksOfTheirCommand) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    // The caller passes the font command as a number, so the board model must be told which
    // command to accept as a font download.
    board.AddFontCommand(0x7733);
    const Bytes plain = pattern(300);
    // 40 + 24 * 11 is 304, more than one block, which lets the format share the two-block checks
    // with the 300-byte files.
    Bytes format = format_file(9, std::vector<std::pair<int, int>>(11, {1, 1}));  // 304 bytes
    const std::string plain_path = files_.Write("plain", plain);
    const std::string format_path = files_.Write("format", format);
    // This has to follow the Write above: the file keeps its digit in byte 15, while the expected
    // bytes carry the 0 that the format check puts there before sending.
    format[15] = 0;  // what is sent ends the number text
    // P2 is the format's own number for a format, the low byte of the given number for a map
    // (0x1AB gives 0xAB) and 0 for a font. The font command is cut to 16 bits, 0x57733 to 0x7733.
    // Rows hold references, so plain and format must stay alive and unchanged.
    const struct {
        const char *name;
        std::function<int()> call;
        std::uint16_t command;
        std::uint8_t p2;
        const Bytes &bytes;
    } cases[] = {
        {"format", [&] { return AL_LabelPrinter_DownloadFormat(format_path.c_str()); }, 0x981E, 9, format},
        {"background map", [&] { return AL_LabelPrinter_DownloadBakMap(plain_path.c_str(), 0x1AB); }, 0x981F,
         0xAB, plain},
        {"background map data", [&] { return AL_LabelPrinter_DownloadBakMapData(plain_path.c_str(), 2); },
         0x9820, 2, plain},
        {"font", [&] { return AL_LabelPrinter_DownloadFont(0x57733, plain_path.c_str()); }, 0x7733, 0, plain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The board keeps the transfers of earlier rows, so each row checks that exactly one was
        // added and looks at the last.
        const std::size_t before = board.Transfers().size();
        ASSERT_EQ(c.call(), 0);
        const auto transfers = board.Transfers();
        ASSERT_EQ(transfers.size(), before + 1);
        const sim::BlockTransfer &t = transfers.back();
        EXPECT_EQ(t.command, c.command);
        EXPECT_EQ(t.p2, c.p2);
        EXPECT_THAT(t.sequence, ElementsAre(0, 1));
        // The last block carries the remainder unpadded: 48 bytes for the format and 44 for the
        // others.
        EXPECT_THAT(t.sizes, ElementsAre(256, c.bytes.size() - 256));
        EXPECT_EQ(t.data, c.bytes);
        EXPECT_EQ(t.fault, "");
        EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 100);
    }

    // 100 bytes leave 60 after the header, no multiple of 24, so the content is refused although
    // the file can be read.
    const std::string not_format = files_.Write("not-format", pattern(100));
    // The codes separate the causes: -6 for a null path, -4 for a file that can't be opened and -9
    // for content that is no format.
    const struct {
        const char *name;
        std::function<int()> call;
        int code;
    } refused[] = {
        {"format: null path", [] { return AL_LabelPrinter_DownloadFormat(nullptr); }, -6},
        {"format: missing", [] { return AL_LabelPrinter_DownloadFormat("/nonexistent"); }, -4},
        {"format: not a format", [&] { return AL_LabelPrinter_DownloadFormat(not_format.c_str()); }, -9},
        {"map: null path", [] { return AL_LabelPrinter_DownloadBakMap(nullptr, 1); }, -6},
        {"map: missing", [] { return AL_LabelPrinter_DownloadBakMap("/nonexistent", 1); }, -4},
        {"map data: missing", [] { return AL_LabelPrinter_DownloadBakMapData("/nonexistent", 1); }, -4},
        {"font: null path", [] { return AL_LabelPrinter_DownloadFont(0x7733, nullptr); }, -6},
    };
    const std::size_t before = board.Transfers().size();
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
        // The last successful download left 100, so a refused call must set the progress back
        // itself.
        EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 0);
    }
    EXPECT_EQ(board.Transfers().size(), before) << "nothing reached the board";
}

TEST_P(EveryLine, ABlockKeepsItsNumberThroughRetriesAndThreeRefusalsEndTheTransfer) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    // 600 bytes make three blocks of 256, 256 and 88.
    const Bytes bytes = pattern(600);
    const std::string path = files_.Write("map", bytes);

    // Block 1 is lost twice (no acknowledgement) and taken at the third try; the progress, read from
    // another thread, stays at 33 meanwhile.
    board.ScriptBlocks({Answer::Ack, Answer::Silent, Answer::Silent, Answer::Ack});
    std::mutex seen_lock;
    std::set<int> seen;
    std::atomic<bool> done{false};
    // Polls without a pause. The two unanswered tries hold the transfer at block 1 long enough for
    // the value to be seen, and the set keeps each distinct value once.
    std::thread watcher([&] {
        while (!done.load()) {
            const int p = AL_LabelPrinter_GetDownloadProgress();
            std::lock_guard<std::mutex> hold(seen_lock);
            seen.insert(p);
        }
    });
    const int result = AL_LabelPrinter_DownloadBakMap(path.c_str(), 1);
    // The flag is set and the thread joined before the first ASSERT: leaving the test with the
    // thread still joinable would end the whole program.
    done.store(true);
    watcher.join();
    ASSERT_EQ(result, 0);
    auto t = board.Transfers().back();
    EXPECT_THAT(t.sequence, ElementsAre(0, 1, 1, 1, 2));
    // The repeated block must enter the data once, which works because the board can recognise it
    // by its unchanged number.
    EXPECT_EQ(t.data, bytes);
    // One block of three is done, and 100 / 3 is cut to 33.
    EXPECT_EQ(seen.count(33), 1u) << "progress 33 while block 1 was retried";
    EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 100);

    board.ScriptBlocks({Answer::Ack, Answer::Refuse, Answer::Refuse, Answer::Refuse});
    EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(path.c_str(), 1), -1) << "the refusal's code";
    t = board.Transfers().back();
    // Three refusals use up the tries for block 1, so block 2 is not sent, and the progress stays
    // where block 0 left it.
    EXPECT_THAT(t.sequence, ElementsAre(0, 1, 1, 1));
    EXPECT_EQ(AL_LabelPrinter_GetDownloadProgress(), 33) << "how far the transfer came";
}

TEST_P(EveryLine, TransfersThatCannotBeNumberedSendNothing) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    const Bytes one = {0x1B, 0x40};
    // The two lines refuse differently. USB writes the bytes directly, and a write of nothing
    // gives -1; the serial line cuts them into blocks and checks pointer and length first, which
    // gives -6.
    if (GetParam() == Line::Usb) {
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(one.data(), 0), -1) << "a direct write of nothing";
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(one.data(), -4), -1);
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(nullptr, 4), -1);
    } else {
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(one.data(), 0), -1) << "no blocks";
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(one.data(), -4), -6) << "a negative length";
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(nullptr, 4), -6);
        // One byte more than 65535 full blocks would wrap the 16-bit block count to 0.
        std::vector<std::uint8_t> huge(65535 * 256 + 1);
        EXPECT_EQ(AL_LabelPrinter_WriteEpsonData(huge.data(), static_cast<int>(huge.size())), -6);
    }
    // A file beyond 65535 blocks is refused before it is read.
    const std::string big = files_.Sparse("big", 65535LL * 256 + 1);
    EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(big.c_str(), 1), -6);
    EXPECT_EQ(AL_LabelPrinter_DownloadFont(0x9821, big.c_str()), -6);
    const std::string empty = files_.Write("empty", {});
    // Just the sign is checked, so any negative code counts as a refusal.
    EXPECT_LT(AL_LabelPrinter_DownloadBakMap(empty.c_str(), 1), 0) << "an empty file";
    EXPECT_TRUE(board.Transfers().empty());
    EXPECT_TRUE(board.EpsonCommands().empty());
    // Looks at plain requests as well as transfers, so a download that got as far as sending its
    // command would be noticed.
    for (const sim::BoardRequest &r : Board()->BoardRequests()) {
        EXPECT_EQ(r.code, 0x8001) << "at most the report rate went to the board";
    }
}

// What the status callback heard, from the reader thread.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<LabelPrinterStatus> statuses;
    bool wait(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is tested before sleeping, so statuses that came before the call count
        // too. The result is false when the limit passes first.
        return changed.wait_for(hold, limit, [&] { return statuses.size() >= n; });
    }
    // Returns a copy, because the reader thread may append while the test compares.
    std::vector<LabelPrinterStatus> now() {
        std::lock_guard<std::mutex> hold(lock);
        return statuses;
    }
};
// The callback is a plain function with no context argument, so its results need a global. It
// outlives a test, which is why the tests clear it before they register the callback.
Heard g_heard;

// byte2 comes before byte1 in the parameters, and the initialiser below passes the values on in
// the same order. Swapping two of them would compile and mix up the fields.
void on_status(int b0, int b1, int b2, int b3, int b4, int b5, int b6, int b7, int clear, int byte2,
               int byte1, int byte9) {
    {
        // The inner block releases the lock before the notification, so the woken thread can take
        // it at once.
        std::lock_guard<std::mutex> hold(g_heard.lock);
        g_heard.statuses.push_back({b0, b1, b2, b3, b4, b5, b6, b7, clear, byte2, byte1, byte9});
    }
    g_heard.changed.notify_all();
}

// Works out the expected fields from the raw bytes. clear is 1 when bits 0, 1, 2, 6 and 7 are
// zero: 0x08 & 0xC7 is 0, so clear is 1, while 0x40 & 0xC7 is 0x40, so clear is 0.
MATCHER_P4(StatusIs, byte0, byte1, byte2, byte9, "") {
    const LabelPrinterStatus &s = arg;
    const int bits[] = {s.bit0, s.bit1, s.bit2, s.bit3, s.bit4, s.bit5, s.bit6, s.bit7};
    for (int i = 0; i < 8; ++i)
        if (bits[i] != ((byte0 >> i) & 1)) return false;
    return s.clear == ((byte0 & 0xC7) == 0 ? 1 : 0) && s.byte1 == byte1 && s.byte2 == byte2 &&
           s.byte9 == byte9;
}

TEST_P(EveryLine, StatusRepliesReportsAndTheChangeFilter) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    (void)board;
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        // This test runs once per line with the same global, so the first run's statuses must go.
        g_heard.statuses.clear();
    }
    AL_LabelPrinter_SetStatusChangedCallback(on_status);
    // 0x85 sets bits 0, 2 and 7. Bytes 1, 2 and 9 get distinct values, so a reply decoded at a
    // wrong position fails.
    Board()->SetLabelStatus({0x85, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0x99});
    LabelPrinterStatus got{};
    ASSERT_EQ(AL_LabelPrinter_GetStatus(&got), 0);
    EXPECT_THAT(got, StatusIs(0x85, 0x11, 0x22, 0x99));
    // A null result pointer is accepted: the request still succeeds and its answer is dropped.
    EXPECT_EQ(AL_LabelPrinter_GetStatus(nullptr), 0);
    // The 0x5007 frames were the replies: the callback heard none of them. Reports come unasked.
    Board()->SendLabelStatusReport({0x00});  // all bytes 0, yet "clear" is set: a change
    Board()->SendLabelStatusReport({0x00});
    Board()->SendLabelStatusReport({0x40, 1, 2});
    Board()->SendLabelStatusReport({0x40, 1, 2});
    // Byte 9 takes part in the comparison with the expected statuses, here with the value 7.
    Board()->SendLabelStatusReport({0x08, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    // Five reports went out, and two of them repeat the one before, so three calls are expected.
    ASSERT_TRUE(g_heard.wait(3));
    // A last report after them shows that no more were passed on in between.
    Board()->SendLabelStatusReport({0x01});
    ASSERT_TRUE(g_heard.wait(4));
    EXPECT_THAT(g_heard.now(), ElementsAre(StatusIs(0, 0, 0, 0), StatusIs(0x40, 1, 2, 0),
                                           StatusIs(0x08, 0, 0, 7), StatusIs(0x01, 0, 0, 0)));
    // One missing answer gives -2 and one refusal gives -1. Each fault is scripted for a single
    // request.
    Board()->Script({sim::BoardFaultKind::Silence, 1});
    EXPECT_EQ(AL_LabelPrinter_GetStatus(&got), -2);
    Board()->Script({sim::BoardFaultKind::Refuse, 1});
    EXPECT_EQ(AL_LabelPrinter_GetStatus(&got), -1);
}

TEST_F(LabelBoardTest, TheStatusCallbackOutlivesALinkTeardownButNotClose) {
    OpenPrinter(Line::Usb);
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        g_heard.statuses.clear();
    }
    AL_LabelPrinter_SetStatusChangedCallback(on_status);
    Unplug();
    // Waits until the library itself has noticed the loss and closed the link; otherwise the Open
    // below could join the old one.
    ASSERT_TRUE(eventually([] { return AL_LabelScale_isOpen() == 0; }));
    // The old board is destroyed before the new one is built. A plain assignment would construct
    // the second while the first still exists.
    usb_.reset();
    usb_ = std::make_unique<sim::UsbLabelBoard>(*terminal_);
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0);
    usb_->board()->SendLabelStatusReport({0x02});
    ASSERT_TRUE(g_heard.wait(1)) << "the filter is still the link's handler";
    EXPECT_THAT(g_heard.now(), ElementsAre(StatusIs(0x02, 0, 0, 0)));

    AL_LabelPrinter_Close();
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0);
    // The target count is taken before the report is sent, so the wait below can't be met by
    // frames that went out earlier.
    const std::uint64_t sent = usb_->board()->FramesSent() + 1;
    usb_->board()->SendLabelStatusReport({0x04});
    ASSERT_TRUE(usb_->board()->WaitForFramesSent(sent, 2s));
    LabelPrinterStatus got{};
    ASSERT_EQ(AL_LabelPrinter_GetStatus(&got), 0) << "a request after the report: the report was read";
    // Showing that nothing was called needs a point after which the report must have been handled.
    // The status reply, read later on the same link, provides it, and the count is still the 1
    // from before Close.
    EXPECT_EQ(g_heard.now().size(), 1u) << "Close removed the callback";
}

TEST_P(EveryLine, OptionsAndQueriesSendTheirCommands) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    // Arguments travel as their low byte: 0x1FE becomes 0xFE and -1 becomes 0xFF. Command 0x5003
    // appears twice, and its payload alone separates the two uses: empty for the reset, one byte
    // for the adjustment.
    const struct {
        const char *name;
        std::function<int()> call;
        std::uint16_t command;
        Bytes payload;
    } cases[] = {
        {"reprint", AL_LabelPrinter_Reprint, 0x5002, {}},
        {"reset label", AL_LabelPrinter_ResetLabel, 0x5003, {}},
        {"label adjust", [] { return AL_LabelPrinter_SetLabelAdjust(0x1FE); }, 0x5003, {0xFE}},
        {"receipt type", [] { return AL_LabelPrinter_SetReceiptType(2); }, 0x5009, {2}},
        {"speed", [] { return AL_LabelPrinter_SetPrintSpeed(-1); }, 0x500A, {0xFF}},
        {"chroma", [] { return AL_LabelPrinter_SetPrintChroma(7); }, 0x500B, {7}},
        {"feed", AL_LabelPrinter_Feed, 0x500C, {}},
        {"clear MSB", AL_LabelPrinter_ClearMSBinfo, 0x5014, {}},
        {"clip type", [] { return AL_LabelPrinter_SetCheckClipType(1); }, 0x501B, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 0);
        ASSERT_FALSE(board.Commands().empty());
        EXPECT_EQ(board.Commands().back(), std::make_pair(c.command, c.payload));
    }
    // Equal counts show that no call sent a second command, which looking at the last one would
    // not reveal.
    EXPECT_EQ(board.Commands().size(), std::size(cases));

    // The first four bytes form the value, high byte first, and the text ends at the 0. The Z
    // bytes behind it must not appear in the result.
    board.SetMsbInfo({0x12, 0x34, 0x56, 0x78, 'A', 'B', 'C', 0, 'Z', 'Z', 'Z'});
    MsbInfo msb;
    // The 0x55 filling shows that the zeros after "ABC" are written by the call and weren't there
    // before.
    std::memset(&msb, 0x55, sizeof msb);
    ASSERT_EQ(AL_LabelPrinter_GetMSBInfo(&msb), 0);
    EXPECT_EQ(msb.value, 0x12345678u);
    EXPECT_EQ(std::string(msb.text, sizeof msb.text), std::string("ABC\0\0\0\0", 7));
    // Seven characters without a terminator: the seventh place in text is needed for the closing
    // 0, so 'g' is dropped.
    board.SetMsbInfo({0, 0, 0, 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    ASSERT_EQ(AL_LabelPrinter_GetMSBInfo(&msb), 0);
    EXPECT_STREQ(msb.text, "abcdef") << "six characters at most";
    EXPECT_EQ(AL_LabelPrinter_GetMSBInfo(nullptr), 0);

    board.SetSensors({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xEE});
    std::uint8_t sensors[12];
    // 0x55 is none of the expected values, so a byte the call failed to fill would be found.
    std::memset(sensors, 0x55, sizeof sensors);
    ASSERT_EQ(AL_LabelPrinter_PrintSensorAD(sensors), 0);
    EXPECT_THAT(sensors, ElementsAre(9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xEE));
    EXPECT_EQ(AL_LabelPrinter_PrintSensorAD(nullptr), 0);
    EXPECT_EQ(AL_LabelPrinter_GetReceiptDotWidth(), 384);

    Board()->Script({sim::BoardFaultKind::Refuse, 1});
    EXPECT_EQ(AL_LabelPrinter_Feed(), -1);
    Board()->Script({sim::BoardFaultKind::Silence, 1});
    EXPECT_EQ(AL_LabelPrinter_GetMSBInfo(&msb), -2);
}

TEST_P(EveryLine, EscPosGoesStraightOnUsbAndInBlocksOnTheSerialLine) {
    sim::LabelPrinterBoard &board = OpenPrinter(GetParam());
    const bool usb = GetParam() == Line::Usb;
    ASSERT_EQ(AL_LabelPrinter_EnableEpsonMode(1), 0);
    if (usb) {
        EXPECT_EQ(board.EpsonMode(), 0) << "nothing is sent on USB";
    } else {
        // The mode command is itself ESC/POS data, so on the serial line it goes as a block
        // transfer with command 0x501C, like the receipts below.
        ASSERT_TRUE(board.WaitForEpsonCommands(1, 2s));
        EXPECT_EQ(board.EpsonMode(), 1);
        EXPECT_EQ(board.Transfers().back().command, 0x501C);
        ASSERT_EQ(AL_LabelPrinter_EnableEpsonMode(0), 0);
        EXPECT_EQ(board.EpsonMode(), 0);
    }
    ASSERT_EQ(AL_LabelPriner_Test(), 0);
    // ESC = 1, DC2 T, ESC = 0 after the two mode commands of the serial line.
    const std::size_t before = usb ? 3 : 5;
    ASSERT_TRUE(board.WaitForEpsonCommands(before, 2s));
    EXPECT_EQ(board.SelfTests(), 1);
    EXPECT_EQ(board.EpsonMode(), 0);

    // 1153 bytes: two bands of 24 lines, the second with one image byte and zeros after it.
    const Bytes image = pattern(1153, 3);
    ASSERT_EQ(AL_LabelPrinter_PrintReceipt(image.data(), static_cast<int>(image.size())), 0);
    ASSERT_TRUE(board.WaitForEpsonCommands(before + 5, 3s));
    const auto commands = board.EpsonCommands();
    std::vector<sim::PrintCommandKind> kinds;
    for (std::size_t i = before; i < commands.size(); ++i) kinds.push_back(commands[i].kind);
    using K = sim::PrintCommandKind;
    // One reset opens the receipt, then a feed comes before each of the two raster bands.
    EXPECT_THAT(kinds, ElementsAre(K::Initialise, K::FeedDots, K::Raster, K::FeedDots, K::Raster));
    // 48 bytes of 8 dots are the 384 dots GetReceiptDotWidth reports.
    EXPECT_EQ(commands[before + 2].row_bytes, 48);
    EXPECT_EQ(commands[before + 2].rows, 24);
    const sim::Receipt paper = board.Paper();
    ASSERT_EQ(paper.rows, 48);
    Bytes expected = image;
    // The second band is printed at full height, so the expected image is filled with zeros up to
    // 2304 bytes.
    expected.resize(2 * 1152, 0);
    EXPECT_EQ(paper.dots, expected) << "the paper is the image sent";
    if (!usb) {
        const auto t = board.Transfers().back();
        EXPECT_EQ(t.command, 0x501C);
        // The band's 1152 image bytes and 8 more make 1160, which is 4 * 256 + 136. The last
        // transfer is a full band although it holds one image byte.
        EXPECT_THAT(t.sizes, ElementsAre(256, 256, 256, 256, 136)) << "a band of 1160 bytes in blocks";
    }
    if (sim::PngSupported()) {
        const std::string png = files_.Path("receipt.png");
        EXPECT_TRUE(board.SavePaperPng(png));
        // Removes the picture, and fails if none was written.
        EXPECT_EQ(::unlink(png.c_str()), 0);
    }
    // An empty image is a valid receipt, while a null pointer with a length is refused with -6.
    EXPECT_EQ(AL_LabelPrinter_PrintReceipt(image.data(), 0), 0) << "only the reset";
    EXPECT_EQ(AL_LabelPrinter_PrintReceipt(nullptr, 5), -6);
}

// The printer joining a link the scale opened on the serial line sends ESC/POS in blocks, whatever
// descriptor it was given; a failed open does not change how it sends.
TEST_F(LabelBoardTest, EscPosFollowsTheLinkOpenNotTheDescriptorGiven) {
    Plug(Line::Serial);
    sim::LabelPrinterBoard &board = *printer_;
    // The scale opens the serial link first, and the printer then joins it with a null descriptor.
    // Judged by that argument alone, the printer would wrongly choose the direct USB way.
    ASSERT_EQ(AL_OpScale_Open(Descriptor()), 0);
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0) << "shares the open link";
    ASSERT_EQ(AL_LabelPrinter_EnableEpsonMode(1), 0);
    ASSERT_TRUE(board.WaitForEpsonCommands(1, 2s));
    EXPECT_EQ(board.EpsonMode(), 1);
    const Bytes reset = {0x1B, 0x40};
    ASSERT_EQ(AL_LabelPrinter_WriteEpsonData(reset.data(), static_cast<int>(reset.size())), 0);
    ASSERT_TRUE(board.WaitForEpsonCommands(2, 2s));
    EXPECT_EQ(board.EpsonCommands()[1].kind, sim::PrintCommandKind::Initialise);
    const auto transfers = board.Transfers();
    // The mode command and the two reset bytes are one transfer each. A direct write would leave
    // this count short.
    ASSERT_EQ(transfers.size(), 2u) << "every ESC/POS write went as a block transfer";
    EXPECT_EQ(transfers[0].command, 0x501C);
    EXPECT_EQ(transfers[1].command, 0x501C);
    EXPECT_EQ(transfers[1].data, reset);

    // Both users have to close, because the link is shared; otherwise the Open below would join it
    // again.
    AL_LabelPrinter_Close();
    AL_OpScale_Close();
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), -5) << "no USB board";
    // With direct sending this call gives 0 without a transfer, as on USB above. The -3 shows that
    // blocks were chosen and then met a closed link.
    EXPECT_EQ(AL_LabelPrinter_EnableEpsonMode(1), -3) << "still the serial line's way: blocks, link closed";
}

// USB: the link goes with the board; a serial line that is gone only stops answering.
TEST_P(EveryLine, UnplugInTheMiddleOfATransferOrAReceiptEndsItAndLeavesNothing) {
    const bool usb = GetParam() == Line::Usb;
    Plug(GetParam());
    // Both counts are taken with the board plugged in but the link not yet open, so the library's
    // reader thread and its descriptor stand out as extra if they remain at the end.
    const int threads = sim::SettledThreadCount();
    const int fds = sim::CountOpenFds();
    // 64 KiB are 256 blocks, which leaves plenty still to send when the board goes after the
    // third.
    const Bytes bytes = pattern(64 * 1024);
    const std::string path = files_.Write("big-map", bytes);
    ASSERT_EQ(AL_LabelPrinter_Open(Descriptor()), 0);
    std::thread unplug([&] {
        eventually(
            [&] { return !printer_->Transfers().empty() && printer_->Transfers()[0].sizes.size() >= 3; });
        Unplug();
    });
    const int result = AL_LabelPrinter_DownloadBakMap(path.c_str(), 1);
    unplug.join();
    if (usb) {
        // Two results are possible on USB: the block in flight gets no acknowledgement, -2, or the
        // link is already found closed, -3.
        EXPECT_TRUE(result == -2 || result == -3) << result;
        EXPECT_TRUE(eventually([] { return AL_LabelScale_isOpen() == 0; }));
        EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(path.c_str(), 1), -3);
    } else {
        EXPECT_EQ(result, -2) << "no acknowledgement";
    }
    EXPECT_LT(AL_LabelPrinter_GetDownloadProgress(), 100);
    AL_LabelPrinter_Close();
    // The first board is released before another is plugged in, so its threads and descriptors
    // don't add to the final counts.
    usb_.reset();

    // A receipt of many bands, the board gone once it took the reset.
    Plug(GetParam());
    ASSERT_EQ(AL_LabelPrinter_Open(Descriptor()), 0);
    const Bytes image = pattern(1152 * 100, 5);
    std::thread unplug_print([&] {
        // The first command is the reset, so the board goes while most of the 100 bands are still
        // unsent.
        eventually([&] { return !printer_->EpsonCommands().empty(); });
        Unplug();
    });
    const int printed = AL_LabelPrinter_PrintReceipt(image.data(), static_cast<int>(image.size()));
    unplug_print.join();
    // The two ways of sending fail differently: a direct USB write gives -1, while a serial block
    // that is not acknowledged gives -2.
    EXPECT_EQ(printed, usb ? -1 : -2);
    AL_LabelPrinter_Close();
    usb_.reset();
    // The counts are compared after both rounds, once the link is closed and the board released.
    // The thread count gets up to three seconds to fall back.
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 3s)) << "the reader thread ended";
    EXPECT_LE(sim::CountOpenFds(), fds);
}

// The scale and the label printer share the link: a host connection made while a download runs
// quiets the reports inside the download's quiet spell, and the rate comes back when both are done.
TEST_F(LabelBoardTest, ADownloadAndAConnectionTogetherLeaveTheRateAsItWas) {
    OpenPrinter(Line::Usb);
    ASSERT_EQ(AL_OpScale_Open(nullptr), 0);
    ASSERT_EQ(AL_LabelScale_GetFrequency(), 10);
    const std::string path = files_.Write("map", pattern(64 * 1024));
    // A round starts from the rate the one before left behind, so a rate that was not restored
    // would still be wrong in the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::thread download([&] { EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(path.c_str(), 1), 0); });
        ASSERT_TRUE(eventually([] { return AL_LabelPrinter_GetDownloadProgress() > 0; }));
        // This call runs on the test thread while the other thread downloads, so two users ask for
        // quiet at once and finish in no fixed order.
        EXPECT_EQ(AL_LabelScale_LurnConnect(round + 1), 0);
        download.join();
        EXPECT_EQ(AL_LabelScale_GetFrequency(), 10);
        // The library's idea of the rate and the board's actual rate are checked separately, since
        // one could be restored without the other.
        EXPECT_EQ(Board()->ReportRate(), 10) << "the board reports again";
    }
}

// Requests take turns with the blocks of a transfer: a weighing asked for early in a long download on
// the serial line is answered a block or so later, not after the download.
TEST_F(LabelBoardTest, AWeighingGoesBetweenTheBlocksOfADownload) {
    OpenPrinter(Line::Serial);
    ASSERT_EQ(AL_OpScale_Open(Descriptor()), 0);
    Board()->SetStreaming(false);
    // 128 blocks, so one block is about 0.8 % of the progress. The wait for 3 % below ends after
    // the fourth block, with most of the download still ahead.
    const std::string path = files_.Write("map", pattern(128 * 256));
    std::thread download([&] { EXPECT_EQ(AL_LabelPrinter_DownloadBakMap(path.c_str(), 1), 0); });
    ASSERT_TRUE(eventually([] { return AL_LabelPrinter_GetDownloadProgress() >= 3; }));
    // The progress is read on both sides of the weighing, and the difference measures how many
    // blocks went out while it waited.
    const int before = AL_LabelPrinter_GetDownloadProgress();
    OpscaleWeight weight{};
    EXPECT_EQ(AL_OpScale_ReadWeight(&weight), 0);
    const int after = AL_LabelPrinter_GetDownloadProgress();
    download.join();
    // One block is under 1 %; ten blocks' worth of margin for a loaded machine.
    EXPECT_LE(after - before, 8) << "from " << before << " % to " << after << " %";
}

INSTANTIATE_TEST_SUITE_P(Lines, EveryLine, ::testing::Values(Line::Serial, Line::Usb), line_name);

}  // namespace
}  // namespace labeltest
