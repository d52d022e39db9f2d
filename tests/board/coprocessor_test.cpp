// The co-processor's commands on the simulated terminal: every command as the co-processor receives
// it, the size rules of the plain and counted exchanges, reply faults and their codes, the HID
// peripheral's firmware version and beep, commands from several threads, unplug, and no leaks over
// many plug/command/unplug cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/models/coprocessor.h"
#include "sim/models/hid_peripheral.h"
#include "sim/terminal.h"
#include "tests/support/error_log.h"
#include "tests/support/leak_cycles.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The divisor shortens the slow tests: 1 gives 200 cycles, 10 gives 20. The division is in
// integers, so a divisor above 200 would leave no cycle at all.
constexpr int kCycles = 200 / TORVI_BOARD_CYCLE_DIVISOR;

// A fresh terminal is made for each test, but no board. A test plugs one itself, which lets the
// same fixture serve the case with nothing attached.
class Coprocessor : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        torvi_test::take_errors();
    }
    void TearDown() override {
        // The board was built on the terminal and has to go first.
        board_.reset();
        terminal_.reset();
    }

    // The new board is built before the assignment destroys the old one, so a test that wants a
    // fresh board calls Unplug on the old one first. The returned reference ends with the next
    // call.
    sim::CoprocessorBoard &PlugBoard(sim::CoprocessorBoard::Options options = {}) {
        board_ = std::make_unique<sim::CoprocessorBoard>(*terminal_, options);
        return *board_;
    }

    // The last request the co-processor received.
    sim::KespRequest Last() {
        const auto requests = board_->Requests();
        EXPECT_FALSE(requests.empty());
        // EXPECT does not leave the function, so an empty list needs this default request; back()
        // on an empty vector is undefined.
        return requests.empty() ? sim::KespRequest{} : requests.back();
    }

    // Declared before the board, so that it is destroyed after it even without TearDown.
    std::unique_ptr<sim::Terminal> terminal_;
    std::unique_ptr<sim::CoprocessorBoard> board_;
};

TEST_F(Coprocessor, BuzzerOnExactlyOnTheWire) {
    PlugBoard();
    ASSERT_EQ(AL_BuzzerOn(), 0);
    const sim::KespRequest r = Last();
    EXPECT_TRUE(r.valid) << r.fault;
    // The code 0x9303 travels high byte first, as 0x93 0x03. The last byte is the low byte of the
    // sum of the frame before it, without the report ID: 0xAA + 0x93 + 0x03 = 0x140, so 0x40. In
    // the acknowledgement below, 0xAA + 0x80 + 0x0E = 0x138 gives 0x38.
    EXPECT_THAT(r.wire, ElementsAre(0x4E, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x93, 0x03, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x40))
        << "the long-report ID, then the frame";
    // The acknowledgement it answered with, byte for byte.
    EXPECT_THAT(sim::kesp_frame(sim::kKespAcknowledged),
                ElementsAre(0xAA, 0x00, 0x00, 0x00, 0x00, 0x80, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x38));
}

struct CommandCase {
    const char *name;
    // Wraps one library call with its arguments fixed, so that the same loop can run them all and
    // compare the result.
    std::function<int()> send;
    std::uint16_t code;
    // The bytes expected after the header, empty for a command that sends no data.
    Bytes payload;
};

TEST_F(Coprocessor, EveryAcknowledgedCommandOnTheWire) {
    // Static, so that the lambdas in the table can use it without a capture.
    static const std::uint8_t kTime[] = {0x26, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The table also fixes how arguments become bytes. A contrast is cut to its low byte: 0x105
    // sends 0x05 and -1 sends 0xFF. Any nonzero clock print value would be tested by 5, which
    // selects 0x930C, while 0 selects 0x930D. Display mode 1 has code 0x930A; modes 2 and 0 share
    // 0x930B.
    const std::vector<CommandCase> cases = {
        {"printer contrast", [] { return AL_Printer_SetContrast_Kesp(0x105); }, 0x9006, {0x05}},
        {"printer contrast, plain", [] { return AL_Printer_SetContrast(7); }, 0x9006, {0x07}},
        {"display contrast", [] { return AL_CDx_SetContrastEx_Kesp(-1); }, 0x9307, {0xFF}},
        {"display contrast, plain", [] { return AL_CDx_SetContrastEx(0x33); }, 0x9307, {0x33}},
        {"display attached", [] { return AL_CDx_IsCustDispExist_Kesp(); }, 0x9308, {}},
        {"display attached, plain", [] { return AL_CDx_IsCustDispExist(); }, 0x9308, {}},
        {"start charge", [] { return AL_StartCharge_Kesp(); }, 0x9301, {}},
        {"start charge, plain", [] { return AL_StartCharge(); }, 0x9301, {}},
        {"stop charge", [] { return AL_StopCharge_Kesp(); }, 0x9300, {}},
        {"stop charge, plain", [] { return AL_StopCharge(); }, 0x9300, {}},
        {"buzzer on, plain", [] { return AL_BuzzerOn(); }, 0x9303, {}},
        {"buzzer off", [] { return AL_BuzzerOff_Kesp(); }, 0x9304, {}},
        {"buzzer off, plain", [] { return AL_BuzzerOff(); }, 0x9304, {}},
        {"set clock", [] { return AL_SetM3RTCTime_Kesp(kTime, 7); }, 0x9305, Bytes(kTime, kTime + 7)},
        {"set clock, plain", [] { return AL_SetM3RTCTime(kTime, 3); }, 0x9305, Bytes(kTime, kTime + 3)},
        {"clear time", [] { return AL_OD_ClearTime_Kesp(); }, 0x904D, {}},
        {"clear time, plain", [] { return AL_OD_ClearTime(); }, 0x904D, {}},
        {"clock print on", [] { return AL_OD_SetRTCPrint_Kesp(5); }, 0x930C, {}},
        {"clock print off", [] { return AL_OD_SetRTCPrint(0); }, 0x930D, {}},
        {"display mode 1", [] { return AL_OD_SetLCDDisplay_Kesp(1); }, 0x930A, {}},
        {"display mode 2", [] { return AL_OD_SetLCDDisplay(2); }, 0x930B, {}},
        {"display mode 0", [] { return AL_OD_SetLCDDisplay(0); }, 0x930B, {}},
        {"communication test", [] { return AL_CommTest(nullptr); }, 0x9500, {}},
    };
    PlugBoard();
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(), 0);
        // The call returned after its acknowledgement, so the request is already recorded and no
        // wait is needed.
        const sim::KespRequest r = Last();
        EXPECT_TRUE(r.valid) << r.fault;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.param, 0);
        EXPECT_THAT(r.payload, ElementsAreArray(c.payload));
    }
    // Any other reply code than the acknowledgement is a refusal, payload or not.
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A script without a count covers one reply, so it is set again before each call. The
        // three payload bytes show that data in a refusal does not turn it into a success.
        board_->Script(c.code, sim::kKespRefused, {0x01, 0x02, 0x03});
        EXPECT_EQ(c.send(), -1);
    }
    // 0x8000 is not the acknowledgement 0x800E, and that alone makes the command fail.
    board_->Script(0x9303, 0x8000);
    EXPECT_EQ(AL_BuzzerOn(), -1);
    // Two passes and one extra buzzer command: 23 cases give 47 requests. A refused command is
    // therefore sent once and not repeated.
    EXPECT_EQ(board_->Requests().size(), 2 * cases.size() + 1);
}

// The plain exchange copies the smaller of the caller's size and the reply's length, and does not
// tell the caller how much that was.
TEST_F(Coprocessor, CopiedRepliesFollowTheCallersSize) {
    sim::CoprocessorBoard &board = PlugBoard();
    board.SetPrintHeadTemperature({0x11, 0x22, 0x33, 0x44});
    std::uint8_t buffer[8];
    // The 0xEE filling shows where copying stopped, as bytes that were not written keep it.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(AL_GetPrnHeadTemperature_Kesp(buffer, 2), 0);
    EXPECT_THAT(Bytes(buffer, buffer + 3), ElementsAre(0x11, 0x22, 0xEE)) << "two of the four bytes";
    EXPECT_EQ(Last().code, 0x9302);

    board.SetSurroundingTemperature({0x00, 0xFA});
    std::memset(buffer, 0xEE, sizeof buffer);
    // The reply is shorter than the buffer here: two bytes are copied and the third keeps its
    // filling.
    ASSERT_EQ(AL_GetSurroundingTemperature(buffer, 8), 0);
    EXPECT_THAT(Bytes(buffer, buffer + 3), ElementsAre(0x00, 0xFA, 0xEE));
    EXPECT_EQ(Last().code, 0x9309);

    // Size 0: sent and not awaited (the co-processor stays silent here, so a wait would fail), the
    // buffer untouched.
    std::memset(buffer, 0xEE, sizeof buffer);
    const std::size_t sent = board.Requests().size();
    // The count of 3 covers the three calls that follow. The negative size among them is treated
    // like 0.
    board.Script(0x9306, 0, {}, 3);
    EXPECT_EQ(AL_GetM3RTCTime_Kesp(buffer, 0), 0);
    EXPECT_EQ(AL_GetM3RTCTime_Kesp(buffer, -4), 0);
    EXPECT_EQ(AL_GetM3RTCTime(buffer, 0), 0);
    // Those calls return without waiting for an answer, so the requests may still be on their way.
    // Last() would otherwise read an older one.
    ASSERT_TRUE(board.WaitForRequests(sent + 3, 2s));
    EXPECT_EQ(Last().code, 0x9306);
    EXPECT_THAT(Bytes(buffer, buffer + 8), ::testing::Each(0xEE));

    // A refusal's payload is copied too.
    board.Script(0x9306, sim::kKespRefused, {0x07, 0x08, 0x09});
    EXPECT_EQ(AL_GetM3RTCTime_Kesp(buffer, 8), -1);
    EXPECT_THAT(Bytes(buffer, buffer + 4), ElementsAre(0x07, 0x08, 0x09, 0xEE));

    // A null buffer with a size waits and judges the reply.
    EXPECT_EQ(AL_GetM3RTCTime_Kesp(nullptr, 8), 0);
    board.Script(0x9306, sim::kKespRefused, {0x01});
    // Nothing can be copied into a null buffer, yet the reply code still decides the result.
    EXPECT_EQ(AL_GetM3RTCTime_Kesp(nullptr, 8), -1);

    board.SetClock({0x26, 0x12, 0x31, 0x23, 0x59, 0x58, 0x04});
    // The clock has seven bytes, so the eighth byte of the buffer stays untouched.
    ASSERT_EQ(AL_GetM3RTCTime(buffer, 8), 0);
    EXPECT_THAT(Bytes(buffer, buffer + 8), ElementsAre(0x26, 0x12, 0x31, 0x23, 0x59, 0x58, 0x04, 0xEE));
}

// In the counted exchange the size goes both ways: on entry it is the room in the buffer, on
// return the length of the whole reply. A caller may use no more than the smaller of the two: 4 in
// and 10 out means 4 valid bytes.
TEST_F(Coprocessor, CountedExchangeReportsTheFullReplyLength) {
    sim::CoprocessorBoard &board = PlugBoard();
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    board.SetCountedReply(0x904C, ten);
    const std::uint8_t data[] = {0xA1, 0xA2};
    std::uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    int size = 4;
    ASSERT_EQ(AL_OD_CompareTime_Kesp(data, 2, buffer, &size), 0);
    EXPECT_EQ(size, 10) << "the whole reply's length, not what was copied";
    EXPECT_THAT(Bytes(buffer, buffer + 5), ElementsAre(1, 2, 3, 4, 0xEE));
    sim::KespRequest r = Last();
    EXPECT_EQ(r.code, 0x904C);
    EXPECT_EQ(r.param, 0);
    EXPECT_THAT(r.payload, ElementsAre(0xA1, 0xA2));

    size = 16;
    ASSERT_EQ(AL_OD_CompareTime(data, 2, buffer, &size), 0);
    EXPECT_EQ(size, 10);
    EXPECT_THAT(Bytes(buffer, buffer + 11), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE));

    size = 4;
    ASSERT_EQ(AL_OD_CompareTime(data, 2, nullptr, &size), 0);
    EXPECT_EQ(size, 10) << "a null buffer still learns the length";

    // Size 0: sent, returns at once (the co-processor stays silent), the size stays 0.
    board.Script(0x904A, 0);
    // Taken before the call, since the request arrives on its own time and is waited for by count.
    const std::size_t before = board.Requests().size();
    size = 0;
    EXPECT_EQ(AL_OD_FirstSetTime_Kesp(data, 2, buffer, &size), 0);
    EXPECT_EQ(size, 0);
    ASSERT_TRUE(board.WaitForRequests(before + 1, 2s));
    EXPECT_EQ(Last().code, 0x904A);

    board.SetCountedReply(0x904B, {0x55, 0x66, 0x77});
    // The scripted refusal answers the first call with two bytes. The counted reply set above
    // stays in place and answers the second call with three.
    board.Script(0x904B, sim::kKespRefused, {0x31, 0x32});
    size = 8;
    EXPECT_EQ(AL_OD_SecondSetTime_Kesp(data, 1, buffer, &size), -1);
    EXPECT_EQ(size, 2);
    EXPECT_THAT(Bytes(buffer, buffer + 2), ElementsAre(0x31, 0x32));
    size = 8;
    EXPECT_EQ(AL_OD_SecondSetTime(data, 1, buffer, &size), 0);
    EXPECT_EQ(size, 3);
    // The size still holds 3 from the call before, which is enough room to make this an awaited
    // exchange. The silence scripted for 0x904A was used up earlier, so an answer comes.
    EXPECT_EQ(AL_OD_FirstSetTime(data, 1, buffer, &size), 0);
    EXPECT_EQ(Last().code, 0x904A);

    const std::size_t sent = board.Requests().size();
    // The missing size is refused before anything is sent, which the unchanged request count
    // confirms.
    EXPECT_EQ(AL_OD_CompareTime(data, 2, buffer, nullptr), -6) << "no size to count into";
    EXPECT_EQ(board.Requests().size(), sent);
}

struct FaultCase {
    const char *name;
    // Holds the kind, how many replies it spoils, a delay, and the byte position it applies to.
    sim::Fault fault;
    int expected;
};

TEST_F(Coprocessor, ReplyFaultsGiveTheirCodes) {
    // Position 12 is the last of the 13 header bytes, counted from 0, which holds the sum; -1 is
    // the last byte of the reply. A reply split after a few bytes with a 50 ms gap is invalid as
    // well, and not a time-out.
    const std::vector<FaultCase> cases = {
        {"no reply", {sim::FaultKind::NoReply, 1}, -2},
        {"corrupt header sum", {sim::FaultKind::CorruptFrame, 1, 0ms, 12}, -9},
        {"corrupt CRC", {sim::FaultKind::CorruptFrame, 1, 0ms, -1}, -9},
        {"split reply", {sim::FaultKind::SplitReply, 1, 50ms, 6}, -9},
    };
    std::uint8_t buffer[8];
    int size = 4;
    // A reply that comes late stays on its device's line, so every case gets a board of its own.
    PlugBoard().InjectFault({sim::FaultKind::CorruptFrame, 1, 0ms, -1});
    // The size went in as 4 and must come back as 0, so that a caller does not take old buffer
    // contents for a reply.
    EXPECT_EQ(AL_OD_CompareTime(nullptr, 0, buffer, &size), -9);
    EXPECT_EQ(size, 0) << "an invalid reply counts nothing";
    // The old board is unplugged first, so that the next one does not share the terminal with it.
    board_->Unplug();
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugBoard().InjectFault(c.fault);
        EXPECT_EQ(AL_GetM3RTCTime(buffer, 8), c.expected);
        // The handle was released and the next command requests the co-processor again; a late
        // piece of the faulty reply may still spoil the first of them.
        bool recovered = false;
        // The loop stops at the first success, and three failures in a row fail the case.
        for (int attempt = 0; attempt < 3 && !recovered; ++attempt) {
            recovered = AL_GetM3RTCTime(buffer, 8) == 0;
        }
        EXPECT_TRUE(recovered);
        board_->Unplug();
    }
}

// The reply time-out is 1000 ms: a reply at 1400 ms is missed, one at 700 ms is taken, each outcome
// within three attempts (a board of its own for each, as a late reply stays on its line).
TEST_F(Coprocessor, ReplyTimeOutLiesBetween700And1400Milliseconds) {
    // Tries up to three times and is satisfied by one attempt with the expected result, which
    // allows for delays on a busy machine. Each attempt plugs its own board with the given reply
    // delay.
    auto seen = [&](std::chrono::milliseconds delay, int expected) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            PlugBoard().InjectFault({sim::FaultKind::LateReply, 1, delay});
            std::uint8_t buffer[8];
            const int result = AL_GetM3RTCTime(buffer, 8);
            // Unplugged before the result is judged, so that both ways out leave no board behind.
            board_->Unplug();
            if (result == expected) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(seen(1400ms, -2)) << "a reply at 1400 ms is missed";
    EXPECT_TRUE(seen(700ms, 0)) << "a reply at 700 ms is taken";
}

// Data the co-processor's commands send: one long report carries at most 256 bytes, and a length
// must have its bytes. Anything else is refused before a device is even requested.
TEST_F(Coprocessor, RequestDataOneReportCannotCarryIsRefused) {
    using Send = std::function<int(const std::uint8_t *, int)>;
    // Fits the counted functions, which take four arguments, to the two of Send. It passes a real
    // buffer and a size of 8, so that a refusal with -6 can come from the data and length alone.
    auto counted = [](int (*call)(const uint8_t *, int, uint8_t *, int *)) {
        // The function pointer is captured by value, because the returned lambda outlives this
        // call.
        return [call](const std::uint8_t *data, int length) {
            std::uint8_t buffer[8];
            int size = sizeof buffer;
            return call(data, length, buffer, &size);
        };
    };
    const std::vector<std::pair<const char *, Send>> senders = {
        {"AL_SetM3RTCTime_Kesp", AL_SetM3RTCTime_Kesp},
        {"AL_SetM3RTCTime", AL_SetM3RTCTime},
        {"AL_OD_FirstSetTime_Kesp", counted(AL_OD_FirstSetTime_Kesp)},
        {"AL_OD_FirstSetTime", counted(AL_OD_FirstSetTime)},
        {"AL_OD_SecondSetTime_Kesp", counted(AL_OD_SecondSetTime_Kesp)},
        {"AL_OD_SecondSetTime", counted(AL_OD_SecondSetTime)},
        {"AL_OD_CompareTime_Kesp", counted(AL_OD_CompareTime_Kesp)},
        {"AL_OD_CompareTime", counted(AL_OD_CompareTime)},
    };
    // Longer than 65536, so that the lengths up to there have real bytes behind them. Static keeps
    // it off the stack.
    static const std::uint8_t data[70000] = {0x5A};
    // 257 is the first length over the limit. 65536 would become 0 if cut to 16 bits, and 257
    // would become 1 in 8 bits, so a check made after such a cut would let them pass.
    const std::vector<std::pair<const std::uint8_t *, int>> refused = {
        {data, 257}, {data, 65535},   {data, 65536}, {data, INT_MAX},
        {data, -1},  {data, INT_MIN}, {nullptr, 1},  {nullptr, 256},
    };
    sim::CoprocessorBoard &board = PlugBoard();
    for (const auto &[name, send] : senders) {
        SCOPED_TRACE(name);
        for (const auto &[bytes, length] : refused) {
            EXPECT_EQ(send(bytes, length), -6) << length << (bytes == nullptr ? " without data" : "");
        }
        // This has to be checked before the second loop, which does send requests to the same
        // board.
        EXPECT_TRUE(board.Requests().empty()) << "nothing reached the co-processor";
    }
    // The most one report carries goes out whole.
    for (const auto &[name, send] : senders) {
        SCOPED_TRACE(name);
        // 256 is the limit itself and must be accepted, with all bytes arriving in a single
        // request.
        EXPECT_EQ(send(data, 256), 0);
        const sim::KespRequest r = Last();
        EXPECT_TRUE(r.valid) << r.fault;
        EXPECT_THAT(r.payload, ElementsAreArray(data, 256));
    }
}

// SetUp makes a terminal without a board, so nothing has to be unplugged first.
TEST_F(Coprocessor, NothingAttached) {
    std::uint8_t buffer[4] = {};
    int size = 4;
    EXPECT_EQ(AL_BuzzerOn(), -3);
    EXPECT_EQ(AL_GetM3RTCTime(buffer, 4), -3);
    EXPECT_EQ(AL_OD_CompareTime(buffer, 1, buffer, &size), -3);
    EXPECT_EQ(AL_CommTest(nullptr), -5) << "only the communication test says no device";
    // The same text is expected with a board plugged in the next test, so it does not depend on
    // the device.
    EXPECT_STREQ(AL_Version(), "V1.023  May  9 2018");
}

TEST_F(Coprocessor, CommunicationTestWithTheNamedDevice) {
    PlugBoard();
    AL_Device *list = usb_GetDeviceList(nullptr, "Board Co-processor", nullptr, 1);
    // ASSERT, because the list is dereferenced below.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(AL_CommTest(list), 0);
    EXPECT_EQ(Last().code, 0x9500);
    // The command writes the mode into the caller's own descriptor, so it has to be read before
    // the list is freed.
    EXPECT_EQ(list->mode, 0x03FF03u) << "requested as a long-report HID interface";
    AL_FreeDeviceList(list);
    EXPECT_STREQ(AL_Version(), "V1.023  May  9 2018");
}

TEST_F(Coprocessor, CommandsOfSeveralThreadsTakeTurns) {
    sim::CoprocessorBoard &board = PlugBoard();
    constexpr int kThreads = 4;
    // Adding 2 keeps every thread busy for at least two rounds however large the divisor is. With
    // a divisor of 1 there are 42 rounds each, 168 requests in all.
    const int each = 40 / TORVI_BOARD_CYCLE_DIVISOR + 2;
    // Each thread writes to its own element and the vector keeps its size, so no lock is needed.
    // The results are read after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, each, &failures] {
            for (int i = 0; i < each; ++i) {
                std::uint8_t clock[8];
                // Even threads send a command without data while odd ones read the clock, so that
                // a reply handed to the wrong thread can show up as a failure.
                const int r = t % 2 == 0 ? AL_BuzzerOn() : AL_GetM3RTCTime(clock, 8);
                failures[t] += r != 0 ? 1 : 0;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_THAT(failures, ::testing::Each(0));
    const auto requests = board.Requests();
    // An exact count shows that no command was lost or sent twice, and the validity check below
    // that no two frames were mixed on the line.
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kThreads * each));
    for (const auto &r : requests) {
        EXPECT_TRUE(r.valid) << r.fault;
    }
}

TEST_F(Coprocessor, UnplugDuringAnExchange) {
    sim::CoprocessorBoard &board = PlugBoard();
    // The board goes away once the request is sent, so the first command gets no reply and gives
    // -2. The next one finds no device and gives -3.
    board.InjectFault({sim::FaultKind::Unplug, 1});
    EXPECT_EQ(AL_BuzzerOn(), -2);
    EXPECT_EQ(AL_BuzzerOn(), -3) << "the co-processor is gone";
    EXPECT_STREQ(AL_GetOEMName(), "");
}

// Each cycle plugs the board, runs commands and a logo transfer, unplugs it and sees it gone; afterwards the
// process holds the descriptors, threads and heap it held before.
TEST_F(Coprocessor, NoLeakAfterManyCycles) {
    auto cycle = [this] {
        PlugBoard();
        std::uint8_t clock[8];
        // Longer than the 256 bytes that one report carries.
        const std::uint8_t logo[300] = {1};
        // The chain stops at the first failure, and the board is still unplugged before the
        // failure is returned.
        const bool worked = AL_BuzzerOn() == 0 && AL_GetM3RTCTime(clock, 8) == 0 &&
                            AL_DownloadOEMLogo(logo, sizeof logo) == 0 && AL_GetMachineID()[0] != '\0';
        board_->Unplug();
        // Seeing -3 here shows that the library noticed the loss, so a cycle does not start on the
        // board of the one before.
        const bool gone = AL_BuzzerOn() == -3;
        board_.reset();
        return worked && gone;
    };
    // The cycle reports success as a bool, so a cycle in which a command failed cannot pass as one
    // without leaks.
    torvi_test::ExpectNothingLeftAfterCycles(kCycles, cycle);
}

class HidPeripheral : public ::testing::Test {
  protected:
    void SetUp() override { terminal_ = std::make_unique<sim::Terminal>(); }
    void TearDown() override { terminal_.reset(); }

    sim::HidPeripheralModel &Plug() {
        // Kept as a member so that the device lives on after this function returns the reference
        // to its model.
        device_ = terminal_->Plug(sim::HidPeripheralSpec(6));
        return terminal_->Attach<sim::HidPeripheralModel>(*device_, 0);
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::shared_ptr<sim::UsbDevice> device_;
};

TEST_F(HidPeripheral, FirmwareVersion) {
    EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "") << "nothing attached";
    sim::HidPeripheralModel &model = Plug();
    EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "HID-PERIPH V2.14");
    const sim::Kb4nRequest r = model.Kb4nRequests().at(0);
    EXPECT_TRUE(r.valid) << r.fault;
    // The byte before the closing 0x03 is the complement of the XOR of the bytes from 0xC8 on:
    // 0xC8 ^ 0x00 is 0xC8, so 0x37. The cast is needed because ~ works on int and would give a
    // negative number.
    EXPECT_THAT(r.wire, ElementsAre(0x50, 0x20, 0x00, 0xC8, 0x00, static_cast<std::uint8_t>(~0xC8), 0x03));

    model.SetFirmwareVersion("V9");
    AL_Device *list = usb_GetDeviceList(nullptr, "HID Peripheral", nullptr, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(AL_GetFirmwareVersion(list), "V9") << "the shorter text leaves nothing of the longer";
    AL_FreeDeviceList(list);

    // One refusal and one corrupt reply are each used up by a single call. Both must give the
    // empty text and not the V9 read before, and the last call shows that the device still
    // answers.
    model.AnswerStatus(0x05);
    EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "") << "a refusal gives the empty text";
    model.InjectFault({sim::FaultKind::CorruptFrame, 1});
    EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "");
    EXPECT_STREQ(AL_GetFirmwareVersion(nullptr), "V9");
}

TEST_F(HidPeripheral, BeepKindsAreClamped) {
    EXPECT_EQ(AL_Buzzer_Beep(1), -3) << "nothing attached";
    sim::HidPeripheralModel &model = Plug();
    // Kinds 1 to 5 are accepted. The rest become 1 and not the nearest limit: 6 is sent as 1, not
    // 5, and so are 0 and the largest unsigned value.
    for (unsigned kind : {0u, 6u, 5u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(AL_Buzzer_Beep(kind), 0) << kind;
    }
    EXPECT_THAT(model.Beeps(), ElementsAre(1, 1, 5, 3, 1));
    // Index 2 is the third beep, kind 5; the one tried with nothing attached never reached the
    // model. The 0x01 counts the single data byte, and the check byte is the complement of 0x60 ^
    // 0x01 ^ 0x05 = 0x64, so 0x9B.
    EXPECT_THAT(model.Kb4nRequests().at(2).wire,
                ElementsAre(0x50, 0x20, 0x00, 0x60, 0x01, 0x05,
                            static_cast<std::uint8_t>(~(0x60 ^ 0x01 ^ 0x05)), 0x03));
    // Three failures with a code each: a refusal gives -1, a missing reply -2 and a damaged one
    // -9. Each setting spoils one reply, so they do not add up.
    model.AnswerStatus(0x01);
    EXPECT_EQ(AL_Buzzer_Beep(2), -1);
    model.InjectFault({sim::FaultKind::NoReply, 1});
    EXPECT_EQ(AL_Buzzer_Beep(2), -2);
    model.InjectFault({sim::FaultKind::CorruptFrame, 1});
    EXPECT_EQ(AL_Buzzer_Beep(2), -9);
}

}  // namespace
