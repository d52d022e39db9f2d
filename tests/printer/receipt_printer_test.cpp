// The receipt printer on the simulated terminal: open and close, the dot width, the status decode
// through Kb4n status queries and through status packets read by the status thread, the watch that
// follows a working printer, the cash drawer signal, and cancelling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer/printer_fixture.h"

namespace printer_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using torvi_test::take_errors;
using StatusBytes = std::array<std::uint8_t, 5>;

// Runs first in a process of its own (ctest starts one per test), so the family is as at load.
TEST_F(PrinterTest, BeforeAnyOpenNothingIsSent) {
    Plug();
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Printer_RtStatus(), 0);
    EXPECT_EQ(AL_Printer_Init(), -3);
    EXPECT_EQ(AL_Printer_Status(), 5);
    EXPECT_EQ(AL_Drawer_Status(), 2);
    EXPECT_EQ(AL_Printer_Cancle(), -3);
    EXPECT_EQ(AL_Printer_Cut(), -3);
    EXPECT_EQ(AL_Printer_HalfCut(), -3);
    EXPECT_EQ(AL_Printer_SetSpeed(1), -3);
    EXPECT_EQ(AL_Printer_OpenDrawer(), -3);
    EXPECT_EQ(AL_Printer_Feed(2), -3);
    const Bytes image(72, 0xFF);
    EXPECT_EQ(AL_Printer_PrintDot(image.data(), 72), -3);
    EXPECT_EQ(AL_Printer_Close(), 0);
    EXPECT_EQ(destroyPrinterStatusThread(), -3) << "no status thread runs";
    EXPECT_THAT(take_errors(), IsEmpty());
    // The printer's first command is the one sent after the open.
    ASSERT_EQ(AL_Printer_Open(1, nullptr), 0);
    const auto sent = Commands(1);
    EXPECT_EQ(sent.at(0).kind, Kind::Initialise);
    EXPECT_THAT(sent.at(0).bytes, ElementsAre(0x1B, 0x40));
    EXPECT_THAT(printer().QueriedBytes(), IsEmpty());
}

TEST_F(PrinterTest, OpenCloseAndTheDotWidth) {
    EXPECT_EQ(AL_Printer_Open(0, nullptr), -5) << "nothing is plugged in";
    Plug(576);
    const int threads = sim::SettledThreadCount();
    ASSERT_EQ(AL_Printer_Open(1, nullptr), 0);
    Commands(1);
    printer().ClearCommands();
    EXPECT_EQ(AL_Printer_DotWidth(), 576);
    // A second open only changes the dot width; nothing is requested or sent.
    EXPECT_EQ(AL_Printer_Open(0, nullptr), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    EXPECT_EQ(AL_Printer_Open(7, nullptr), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_THAT(
        take_errors(),
        ElementsAre(HasSubstr("printer: printer type unsupported! in func:AL_Printer_setDotWidth line:")));
    ExpectNothingWritten();

    EXPECT_EQ(AL_Printer_setDotWidth(1), 1);
    EXPECT_EQ(AL_Printer_DotWidth(), 576);
    EXPECT_EQ(AL_Printer_setDotWidth(0), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    EXPECT_EQ(AL_Printer_setDotWidth(2), -1);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(take_errors().size(), 1u);

    EXPECT_EQ(AL_Printer_Close(), 0);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Printer_Init(), -3);
    EXPECT_TRUE(sim::WaitForThreadCount(threads, 2s))
        << "the status thread ended with the close; " << sim::CountThreads() << " threads";
    EXPECT_EQ(destroyPrinterStatusThread(), -3);
    EXPECT_EQ(AL_Printer_Close(), 0);
}

TEST_F(PrinterTest, OpenWithTheDescriptorTakesBothInterfacesOfTheOneDevice) {
    Plug(384);
    AL_Device *list = AL_GetUSBDeviceList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->next, nullptr);
    ASSERT_EQ(AL_Printer_Open(0, list), 0);
    EXPECT_EQ(list->mode, 0x01FF03u) << "the HID request was the last to write the mode word";
    EXPECT_EQ(AL_Printer_DotWidth(), 384);
    EXPECT_EQ(AL_Printer_Status(), 0);
    EXPECT_THAT(printer().QueriedBytes(), ElementsAre(1, 2, 5));
    AL_FreeDeviceList(list);
}

TEST_F(PrinterTest, OpenWithoutAStatusChannelKeepsNothingOpen) {
    auto device =
        terminal_->Plug(sim::PrinterDeviceSpec(sim::kPrinterVendorId, 0x0002, "Receipt Printer", "Torvi"));
    auto &echo = terminal_->Attach<sim::EchoModel>(*device, 0);
    EXPECT_EQ(AL_Printer_Open(1, nullptr), -5);
    EXPECT_EQ(AL_Printer_DotWidth(), -1);
    EXPECT_EQ(AL_Printer_Init(), -3);
    EXPECT_EQ(echo.RequestCount(), 0u);
}

struct DecodeCase {
    const char *name;
    StatusBytes bytes;
    int status;
    std::vector<int> queried;
};

// Only the bytes the decode needs are asked for, in order; byte 4 never.
TEST_F(PrinterTest, StatusDecodeThroughQueries) {
    const std::vector<DecodeCase> cases = {
        {"ready", {0, 0, 0, 0, 0}, 0, {1, 2, 5}},
        {"byte 4 is never examined", {0, 0, 0, 0xFF, 0}, 0, {1, 2, 5}},
        {"bit 6 of byte 1", {0x40, 0x20, 0, 0, 0}, 7, {1}},
        {"paper end", {0, 0x20, 0, 0, 0}, 2, {1, 2}},
        {"paper end before busy", {0, 0x28, 0, 0, 0x02}, 2, {1, 2}},
        {"busy in byte 2", {0, 0x08, 0, 0, 0}, 1, {1, 2}},
        {"recoverable error", {0, 0x40, 0x40, 0, 0}, 3, {1, 2, 3}},
        {"unrecoverable error", {0, 0x40, 0x00, 0, 0}, 8, {1, 2, 3}},
        {"busy in byte 5", {0, 0, 0, 0, 0x02}, 1, {1, 2, 5}},
        {"other bits of byte 5", {0x04, 0x01, 0xBF, 0, 0xFD}, 0, {1, 2, 5}},
    };
    sim::ReceiptPrinter &p = Open();
    sim::PrinterStatusModel &status_side = *plugged_.status;
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        p.SetStatusBytes(c.bytes);
        status_side.ClearRequests();
        const std::size_t before = p.QueriedBytes().size();
        EXPECT_EQ(AL_Printer_Status(), c.status);
        const std::vector<int> all = p.QueriedBytes();
        EXPECT_THAT(std::vector<int>(all.begin() + static_cast<long>(before), all.end()),
                    ElementsAreArray(c.queried));
        EXPECT_EQ(AL_Printer_RtStatus(), 0) << "a status request does not change the status value";
    }
    // The query on the wire: report ID, request mark, address 0x80, 0xC0, one byte, BCC, end byte.
    p.SetStatusBytes({0, 0, 0, 0, 0});
    status_side.ClearRequests();
    ASSERT_EQ(AL_Drawer_Status(), 1);
    EXPECT_THAT(status_side.Requests().at(0).raw,
                ElementsAre(0x50, 0x20, 0x80, 0xC0, 0x01, 0x01, 0xBF, 0x03));
}

TEST_F(PrinterTest, DrawerStatusInItsOrder) {
    struct Case {
        std::uint8_t byte1;
        int drawer;
    };
    sim::ReceiptPrinter &p = Open();
    for (const Case &c : {Case{0x00, 1}, Case{0x04, 0}, Case{0x40, 5}, Case{0x44, 5}, Case{0xBB, 1}}) {
        p.SetStatusBytes({c.byte1, 0x20, 0, 0, 0});
        EXPECT_EQ(AL_Drawer_Status(), c.drawer) << "byte 1 " << int(c.byte1);
    }
    EXPECT_THAT(p.QueriedBytes(), ElementsAre(1, 1, 1, 1, 1)) << "only byte 1";
    plugged_.status->InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_Drawer_Status(), 4);
}

TEST_F(PrinterTest, QueryFaultsGiveCommunicationFailure) {
    const std::vector<std::pair<const char *, sim::Fault>> cases = {
        {"no reply", {sim::FaultKind::NoReply, 1}},
        {"late reply", {sim::FaultKind::LateReply, 1, 250ms}},
        {"corrupt end byte", {sim::FaultKind::CorruptFrame, 1, 0ms, -1}},
        {"refusal", {sim::FaultKind::Refusal, 1}},
        {"split reply", {sim::FaultKind::SplitReply, 1, 40ms, 2}},
    };
    sim::ReceiptPrinter &p = Open();
    for (const auto &[name, fault] : cases) {
        SCOPED_TRACE(name);
        plugged_.status->InjectFault(fault);
        EXPECT_EQ(AL_Printer_Status(), 6);
        EXPECT_EQ(AL_Printer_RtStatus(), 0) << "a failed query changes no state";
        // A late piece is discarded by the next request's write.
        std::this_thread::sleep_for(fault.delay + 50ms);
        EXPECT_EQ(AL_Printer_Status(), 0);
    }
    // Reply status 0xC1: refused for a status query, done for a cancel.
    p.AnswerStatus(0xC1);
    EXPECT_EQ(AL_Printer_Status(), 6);
    p.AnswerStatus(0xC1);
    EXPECT_EQ(AL_Printer_Cancle(), 0);
    p.AnswerStatus(0x02);
    EXPECT_EQ(AL_Printer_Cancle(), -1);
    EXPECT_EQ(AL_Printer_Cancle(), 0);
    EXPECT_EQ(p.cancels(), 3);
    plugged_.status->InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_Printer_Cancle(), -2);
}

TEST_F(PrinterTest, StatusPacketAnswersAQuery) {
    sim::ReceiptPrinter &p = Open();
    p.AnswerQueriesWithPackets(true);
    p.SetStatusBytes({0x00, 0x40, 0x40, 0x00, 0x00});
    EXPECT_EQ(AL_Printer_Status(), 3) << "bytes 1, 2 and 3 taken from packets";
    EXPECT_THAT(p.QueriedBytes(), ElementsAre(1, 2, 3));
    p.SetStatusBytes({0x04, 0, 0, 0, 0});
    EXPECT_EQ(AL_Drawer_Status(), 0);
}

// A packet the printer sends on its own just before a query's reply answers that query; the reply
// behind it then must not answer the next query (byte 1's reply read as byte 2 would hide paper end).
TEST_F(PrinterTest, AQueryAnsweredByAnUnaskedPacketLeavesTheNextQueryItsOwnReply) {
    sim::ReceiptPrinter &p = Open();
    sim::PrinterStatusModel &status_side = *plugged_.status;
    p.SetStatusBytes({0, 0x20, 0, 0, 0});
    status_side.InjectFault({sim::FaultKind::LateReply, 1, 30ms});
    const std::size_t before = status_side.RequestCount();
    const std::size_t asked = p.QueriedBytes().size();
    std::thread unasked([&] {
        if (status_side.WaitForRequests(before + 1, 5s)) {
            status_side.SendPacket({0, 0x20, 0, 0, 0});
        }
    });
    EXPECT_EQ(AL_Printer_Status(), 2);
    unasked.join();
    const std::vector<int> all = p.QueriedBytes();
    EXPECT_THAT(std::vector<int>(all.begin() + static_cast<long>(asked), all.end()), ElementsAre(1, 2));
    // The late reply was dropped before the next query, not left for it.
    EXPECT_EQ(AL_Printer_Status(), 2);
}

// Status packets read by the status thread while a watch is pending: the last 8 bytes of a read.
TEST_F(PrinterTest, StatusPacketsThroughTheStatusThread) {
    struct Case {
        const char *name;
        Bytes report;
        int status;
    };
    const std::vector<Case> cases = {
        {"paper end", {0x00, 0x20, 0x00, 0x00, 0x00, 0xC0, 0xE0, 0x00}, 2},
        {"recoverable error", {0x00, 0x40, 0x40, 0x00, 0x00, 0xC0, 0x40, 0x00}, 3},
        {"unrecoverable error", {0x00, 0x40, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00}, 8},
        {"bit 6 of byte 1", {0x40, 0x20, 0x00, 0x00, 0x00, 0xC0, 0x20, 0x77}, 7},
        // A whole report of ID 0x51 (16 bytes) whose last 8 are the packet.
        {"after other bytes",
         {0x80, 0x00, 0x01, 0x01, 0xFF, 0x11, 0x22, 0x33, 0x00, 0x20, 0x00, 0x00, 0x00, 0xC0, 0xE0, 0x00},
         2},
        {"byte 7 not examined", {0x00, 0x40, 0x40, 0x00, 0x00, 0xC0, 0x40, 0xFF}, 3},
    };
    sim::ReceiptPrinter &p = Open();
    p.SetSilent(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(AL_Printer_Cut(), 0);
        EXPECT_EQ(AL_Printer_RtStatus(), 1) << "the busy mark";
        EXPECT_EQ(AL_Printer_Status(), 1) << "a pending watch answers without I/O";
        EXPECT_EQ(AL_Drawer_Status(), 3);
        ASSERT_TRUE(plugged_.status->Send(c.report, c.report.size() <= 8 ? 0x50 : 0x51));
        EXPECT_TRUE(eventually([&] { return AL_Printer_RtStatus() == c.status; })) << AL_Printer_RtStatus();
        // A ready packet ends the watch.
        ASSERT_TRUE(plugged_.status->SendPacket({0, 0, 0, 0, 0}));
        EXPECT_TRUE(WatchEnded());
        EXPECT_EQ(AL_Printer_RtStatus(), 0);
    }
    EXPECT_THAT(p.QueriedBytes(), ElementsAre(1, 1, 1, 1, 1, 1)) << "only the drawer checks asked";
}

// The watch ends when the printer reports ready, or after 15 silent polls, keeping the last status.
TEST_F(PrinterTest, WatchFollowsTheWorkingPrinter) {
    sim::ReceiptPrinter &p = Open();
    p.SetWorking(300ms, 20ms);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    Commands(1);
    EXPECT_TRUE(p.working());
    EXPECT_TRUE(WatchEnded());
    EXPECT_FALSE(p.working()) << "the watch ended with the printer's ready packet";
    EXPECT_EQ(AL_Printer_RtStatus(), 0);
    EXPECT_GE(p.packets_sent(), 2);

    // Paper runs out while printing: the final packet reports it, the printer falls silent, and the
    // watch ends after its silent polls with the paper end still visible.
    p.SetStatusBytes({0, 0x20, 0, 0, 0});
    p.SetWorking(0ms, 20ms);
    ASSERT_EQ(AL_Printer_HalfCut(), 0);
    EXPECT_TRUE(eventually([] { return AL_Printer_RtStatus() == 2; }));
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(AL_Printer_RtStatus(), 2);
    EXPECT_EQ(AL_Printer_Status(), 2) << "asked again once the watch ended";
}

// A cut while the status thread waits for a report starts a watch of its own: a ready report the
// printer had queued from before the cut does not end that watch, so the paper end the cut's work
// reports 20 ms later is still taken. The thread reads a report and pauses 5 ms before
// its next 50 ms wait; the cut comes 20 ms after a report was taken, inside that wait.
TEST_F(PrinterTest, AReadyReportFromBeforeACutLeavesItsWatchPending) {
    sim::ReceiptPrinter &p = Open();
    p.SetSilent(true);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    ASSERT_TRUE(plugged_.status->SendPacket({0x00, 0x40, 0x40, 0x00, 0x00}));
    ASSERT_TRUE(eventually([] { return AL_Printer_RtStatus() == 3; })) << AL_Printer_RtStatus();
    p.SetSilent(false);
    p.SetStatusBytes({0, 0x20, 0, 0, 0});
    p.SetWorking(0ms, 20ms);
    p.SendReadyBeforeNextWork(1);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(AL_Printer_HalfCut(), 0);
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(AL_Printer_RtStatus(), 2) << "the paper end the cut's work reported";
    EXPECT_EQ(p.packets_sent(), 3);
}

TEST_F(PrinterTest, SilentWatchEndsKeepingBusyAndIgnoresCorruptPackets) {
    sim::ReceiptPrinter &p = Open();
    p.SetStatusBytes({0, 0x20, 0, 0, 0});
    p.CorruptNextPackets(1);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    EXPECT_TRUE(eventually([&] { return p.packets_sent() == 1; })) << p.packets_sent();
    EXPECT_TRUE(WatchEnded());
    EXPECT_EQ(AL_Printer_RtStatus(), 1) << "the paper end packet had a wrong check byte";

    // A printer that never answers: the watch still ends, and every later status call asks again.
    // It ends after 15 silent polls of 50 ms with a 5 ms pause after each but the last, so never
    // before 820 ms (14 polls would end it at 765 ms); the end is seen at or after it happened.
    p.SetSilent(true);
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_EQ(AL_Printer_Cut(), 0);
    EXPECT_TRUE(WatchEnded());
    EXPECT_GE(std::chrono::steady_clock::now() - cut, 800ms) << "the watch ended before its 15th silent poll";
    EXPECT_EQ(AL_Printer_RtStatus(), 1);
    EXPECT_EQ(AL_Printer_Status(), 2);
}

// The status thread sleeps while no watch is pending.
TEST_F(PrinterTest, IdleStatusThreadCostsNoCpu) {
    Open();
    ASSERT_EQ(AL_Printer_Cut(), 0);
    ASSERT_TRUE(WatchEnded());
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    std::this_thread::sleep_for(1s);  // the window measured, not a synchronisation
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double used_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    EXPECT_LT(used_ms, 50.0) << "CPU time of the whole process over one idle second";
    EXPECT_EQ(AL_Printer_Status(), 0);
}

TEST_F(PrinterTest, CancelGoesToTheStatusChannel) {
    sim::ReceiptPrinter &p = Open();
    plugged_.status->ClearRequests();
    EXPECT_EQ(AL_Printer_Cancle(), 0);
    EXPECT_EQ(p.cancels(), 1);
    EXPECT_THAT(plugged_.status->Requests().at(0).raw, ElementsAre(0x50, 0x20, 0x80, 0xC1, 0x00, 0xBE, 0x03));
}

// While the watch follows a working printer, the status thread waits on the status channel; a cancel
// from another thread still gets its own reply, never taken by the thread.
TEST_F(PrinterTest, CancelRepliesReachTheCallerWhileTheWatchReads) {
    sim::ReceiptPrinter &p = Open();
    p.SetWorking(3000ms, 1000ms);
    ASSERT_EQ(AL_Printer_Cut(), 0);
    Commands(1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(AL_Printer_Cancle(), 0) << "cancel " << i;
    }
    EXPECT_EQ(p.cancels(), 20);
}

// A status packet the printer sends on its own just before its reply to a cancel is not the reply:
// the cancel waits on for its own, and the packet's status becomes the status value.
TEST_F(PrinterTest, AStatusPacketAheadOfTheCancelReplyIsTakenAsStatus) {
    sim::ReceiptPrinter &p = Open();
    p.SetStatusBytes({0x00, 0x20, 0x00, 0x00, 0x00});  // paper end
    for (int i = 0; i < 5; ++i) {
        p.SendPacketBeforeCancelReplies(1);
        EXPECT_EQ(AL_Printer_Cancle(), 0) << "cancel " << i;
        EXPECT_EQ(AL_Printer_RtStatus(), 2) << "cancel " << i;
    }
    EXPECT_EQ(p.cancels(), 5);
}

TEST_F(PrinterTest, StatusThreadIsStartedOnce) {
    Open();
    const int threads = sim::SettledThreadCount();
    EXPECT_EQ(createPrinterStatusThread(), 0);
    EXPECT_EQ(sim::SettledThreadCount(), threads) << "the running thread is kept";
    ASSERT_EQ(AL_Printer_Cut(), 0);
    EXPECT_TRUE(WatchEnded()) << "and still follows the printer";
    EXPECT_EQ(destroyPrinterStatusThread(), 0);
    EXPECT_TRUE(sim::WaitForThreadCount(threads - 1, 2s));
    EXPECT_EQ(destroyPrinterStatusThread(), -3);
    EXPECT_EQ(AL_Printer_Close(), 0) << "close without a status thread";
}

}  // namespace
}  // namespace printer_test
