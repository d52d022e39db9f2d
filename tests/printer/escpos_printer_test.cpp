// The receipt printer in ESC/POS mode: opened alone on its print channel or switched from printer
// mode, the DLE EOT 2 status, cuts, feeds and raw command data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer/printer_fixture.h"

namespace printer_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EscPos : public PrinterTest {
  protected:
    sim::ReceiptPrinter &OpenAlone(int type = 1) {
        Plug(type == 0 ? 384 : 576);
        threads_ = sim::SettledThreadCount();
        EXPECT_EQ(AL_Epson_Open(type, nullptr), 0);
        EXPECT_TRUE(printer().WaitForCommands(1, 2s));
        printer().ClearCommands();
        return printer();
    }
    int OfflineStatusRequests() {
        int n = 0;
        for (const auto &c : printer().Commands()) {
            n += c.kind == Kind::OfflineStatus ? 1 : 0;
        }
        return n;
    }
    int threads_ = 0;
};

TEST_F(EscPos, NotOpen) {
    Plug();
    std::uint8_t out = 0xAA;
    const std::uint8_t cmd[] = {0x10, 0x04, 0x02};
    EXPECT_EQ(AL_Epson_Feed(1), -3);
    EXPECT_EQ(AL_Epson_Cut(), -3);
    EXPECT_EQ(AL_Epson_HalfCut(), -3);
    EXPECT_EQ(AL_Epson_CmdData(cmd, 3), -3);
    EXPECT_EQ(AL_Epson_Status(), 5);
    EXPECT_EQ(AL_Epson_GetStatus(cmd, 3, &out), 5);
    EXPECT_EQ(out, 0xAA);
    EXPECT_EQ(AL_Epson_Close(), 0);
    EXPECT_EQ(AL_Epson_Open(0, nullptr), 0);
    EXPECT_EQ(Commands(1).at(0).kind, Kind::Initialise);
}

TEST_F(EscPos, OpenAloneTakesOnlyThePrintChannel) {
    sim::ReceiptPrinter &p = OpenAlone(0);
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    EXPECT_EQ(sim::SettledThreadCount(), threads_ + 2)
        << "the print channel's receive thread and the hot-plug monitor; no status thread";
    EXPECT_EQ(destroyPrinterStatusThread(), -3);
    EXPECT_EQ(AL_Printer_Status(), 0) << "answered through DLE EOT 2";
    EXPECT_EQ(OfflineStatusRequests(), 1);
    EXPECT_THAT(p.QueriedBytes(), IsEmpty());
    EXPECT_EQ(plugged_.status->RequestCount(), 0u);
    EXPECT_EQ(AL_Epson_Close(), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Epson_Feed(1), -3);
}

TEST_F(EscPos, OfflineStatusDecode) {
    struct Case {
        std::uint8_t byte;
        int status;
    };
    sim::ReceiptPrinter &p = OpenAlone();
    for (const Case &c : {Case{0x12, 0}, Case{0x00, 0}, Case{0x24, 2}, Case{0x20, 2}, Case{0x44, 8},
                          Case{0x64, 2}, Case{0x04, 5}, Case{0x9B, 0}}) {
        p.SetOfflineStatus(c.byte);
        EXPECT_EQ(AL_Epson_Status(), c.status) << "status byte " << int(c.byte);
    }
    EXPECT_EQ(OfflineStatusRequests(), 8) << "without a status thread every call asks the printer";
    for (const auto &c : p.Commands()) {
        EXPECT_THAT(c.bytes, ElementsAre(0x10, 0x04, 0x02));
    }
    EXPECT_EQ(AL_Printer_RtStatus(), 1) << "each request set the busy mark";
    plugged_.print->InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_Epson_Status(), 6);
    p.SetOfflineStatus(0x20);
    EXPECT_EQ(AL_Printer_Status(), 2) << "printer status in ESC/POS mode";
}

TEST_F(EscPos, CutsFeedsAndCommandData) {
    sim::ReceiptPrinter &p = OpenAlone();
    EXPECT_EQ(AL_Epson_Cut(), 0);
    EXPECT_EQ(AL_Epson_HalfCut(), 0);
    EXPECT_EQ(AL_Epson_Feed(256), 1);
    EXPECT_EQ(AL_Epson_Feed(3), 1);
    EXPECT_EQ(AL_Printer_Feed(300), 1) << "printer feed in ESC/POS mode";
    const std::uint8_t speed[] = {0x1D, 0x45, 0x20};
    EXPECT_EQ(AL_Epson_CmdData(speed, 3), 0);
    const auto sent = Commands(6);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_THAT(sent[0].bytes, ElementsAre(0x1D, 0x56, 0x01)) << "the cut is partial";
    EXPECT_THAT(sent[1].bytes, ElementsAre(0x1D, 0x56, 0x01));
    EXPECT_THAT(sent[2].bytes, ElementsAre(0x1B, 0x64, 0x00));
    EXPECT_THAT(sent[3].bytes, ElementsAre(0x1B, 0x64, 0x03));
    EXPECT_THAT(sent[4].bytes, ElementsAre(0x1B, 0x64, 0x2C));
    EXPECT_THAT(sent[5].bytes, ElementsAre(0x1D, 0x45, 0x20));
    EXPECT_EQ(p.Receipts().size(), 2u);
    EXPECT_TRUE(p.Receipts()[0].partial_cut);
    EXPECT_EQ(p.Paper().rows, 3 * sim::kLineRows + 44 * sim::kLineRows);

    p.ClearCommands();
    EXPECT_EQ(AL_Epson_CmdData(nullptr, 3), -6);
    EXPECT_EQ(AL_Epson_CmdData(speed, 0), -6);
    EXPECT_EQ(AL_Epson_CmdData(speed, -1), -6);
    std::uint8_t out = 0x5A;
    const std::uint8_t ask[] = {0x10, 0x04, 0x02};
    EXPECT_EQ(AL_Epson_GetStatus(ask, 3, nullptr), -6);
    EXPECT_EQ(AL_Epson_GetStatus(nullptr, 3, &out), -6);
    EXPECT_EQ(AL_Epson_GetStatus(ask, 0, &out), -6);
    EXPECT_EQ(out, 0x5A);
    ExpectNothingWritten();
}

TEST_F(EscPos, GetStatusWithTheCallersCommand) {
    sim::ReceiptPrinter &p = OpenAlone();
    p.SetOfflineStatus(0x72);
    std::uint8_t out = 0;
    const std::uint8_t ask[] = {0x10, 0x04, 0x02};
    EXPECT_EQ(AL_Epson_GetStatus(ask, 3, &out), 0);
    EXPECT_EQ(out, 0x72) << "the answer as it came";
    // DLE EOT 5 asks for a status this printer does not have.
    const std::uint8_t unanswered[] = {0x10, 0x04, 0x05};
    out = 0x11;
    EXPECT_EQ(AL_Epson_GetStatus(unanswered, 3, &out), 6);
    EXPECT_EQ(out, 0x11) << "not written without an answer";
}

// The status query waits 100 ms: an answer at 150 ms is missed, one at 60 ms is taken. Each outcome
// may take up to three attempts, so that one attempt delayed by a busy machine does not decide it.
TEST_F(EscPos, StatusQueryTimeOutLiesBetween60And150Milliseconds) {
    sim::ReceiptPrinter &p = OpenAlone();
    p.SetOfflineStatus(0x12);
    const std::uint8_t ask[] = {0x10, 0x04, 0x02};
    auto seen = [&](std::chrono::milliseconds delay, int expected) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            plugged_.print->InjectFault({sim::FaultKind::LateReply, 1, delay});
            std::uint8_t out = 0;
            const int result = AL_Epson_GetStatus(ask, 3, &out);
            std::this_thread::sleep_for(delay);  // the late answer has come and gone
            if (result == expected) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(seen(150ms, 6)) << "an answer at 150 ms is missed";
    EXPECT_TRUE(seen(60ms, 0)) << "an answer at 60 ms is taken";
}

// Switched from printer mode: the status channel and the status thread stay, the status comes from
// DLE EOT 2, and the watch works as in printer mode.
TEST_F(EscPos, SwitchedFromPrinterMode) {
    sim::ReceiptPrinter &p = Open(1);
    const int threads = sim::SettledThreadCount();
    ASSERT_EQ(AL_Epson_Open(0, nullptr), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    EXPECT_EQ(AL_Printer_Status(), 0);
    EXPECT_EQ(OfflineStatusRequests(), 1);
    EXPECT_THAT(p.QueriedBytes(), IsEmpty()) << "no Kb4n status query";
    EXPECT_EQ(sim::SettledThreadCount(), threads);

    // The status thread follows the printer after the cut; meanwhile the status answers from it.
    p.SetSilent(true);
    ASSERT_EQ(AL_Epson_Cut(), 0);
    EXPECT_EQ(AL_Epson_Status(), 1);
    EXPECT_EQ(AL_Drawer_Status(), 3);
    ASSERT_TRUE(plugged_.status->SendPacket({0, 0, 0, 0, 0}));
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(AL_Printer_RtStatus(), 0);

    // Closing in ESC/POS mode leaves the status thread; a new open keeps that one thread.
    EXPECT_EQ(AL_Epson_Close(), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Printer_Open(1, nullptr), 0);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s)) << sim::CountThreads();
    p.SetSilent(false);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(AL_Printer_Close(), 0);
    EXPECT_EQ(destroyPrinterStatusThread(), -3) << "printer mode's close stopped it";
}

// A status thread the application starts in ESC/POS mode finds no status channel: each watch ends at
// once and every status request asks the printer.
TEST_F(EscPos, ApplicationsStatusThread) {
    sim::ReceiptPrinter &p = OpenAlone();
    ASSERT_EQ(createPrinterStatusThread(), 0);
    ASSERT_EQ(AL_Epson_Cut(), 0);
    EXPECT_TRUE(eventually([] { return AL_Printer_RtStatus() == 5; }));
    EXPECT_TRUE(eventually([] { return AL_Epson_Status() == 0; }));
    EXPECT_GE(OfflineStatusRequests(), 1);
    EXPECT_EQ(AL_Epson_Close(), 0);
    EXPECT_EQ(destroyPrinterStatusThread(), 0);
    EXPECT_EQ(p.Receipts().size(), 1u);
}

}  // namespace
}  // namespace printer_test
