// The label scale link, its host connection and the scale API against the board model, on a serial
// line at each of the four line speeds and on USB: the bytes the board receives, the results, the
// reader's handling of the stream (garbage, split frames, short replies, reports), the ECR ID file,
// two users, unplug while reports stream, and no leak over many cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "sim/io.h"
#include "sim/models/label_scale_board.h"
#include "sim/terminal.h"
#include "tests/support/leak_cycles.h"

#ifndef TORVI_STRESS_DIVISOR
#define TORVI_STRESS_DIVISOR 1
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::size_t kKespHeaderBytes = 13;

// Waits for a condition the test can observe; false after the limit.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);  // between looks at the condition, not instead of one
    }
    return true;
}

// What the handlers heard, shared with the reader thread.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<OpscaleWeight> weights;
    std::vector<LabelPrinterStatus> statuses;
    std::function<void()> on_weight;  // runs on the reader thread after a weight was recorded

    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        weights.clear();
        statuses.clear();
        on_weight = nullptr;
    }
    bool wait_weights(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return weights.size() >= n; });
    }
    bool wait_statuses(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return statuses.size() >= n; });
    }
    std::vector<OpscaleWeight> weights_now() {
        std::lock_guard<std::mutex> hold(lock);
        return weights;
    }
};

Heard g_heard;

void on_weight(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3, int flags_clear,
               float weight, float value1, float value2, const char *unit) {
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        g_heard.weights.push_back(
            {flag0, mode_set, mode2, flag2_clear, flag1, flag3, flags_clear, weight, value1, value2, unit});
        then = g_heard.on_weight;
    }
    g_heard.changed.notify_all();
    if (then) {
        then();
    }
}

void on_status(int bit0, int bit1, int bit2, int bit3, int bit4, int bit5, int bit6, int bit7, int clear,
               int byte2, int byte1, int byte9) {
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        g_heard.statuses.push_back(
            {bit0, bit1, bit2, bit3, bit4, bit5, bit6, bit7, clear, byte2, byte1, byte9});
    }
    g_heard.changed.notify_all();
}

enum class Line { Baud9600, Baud19200, Baud38400, Baud57600, Usb };

int baud_of(Line line) {
    switch (line) {
        case Line::Baud9600:
            return 9600;
        case Line::Baud19200:
            return 19200;
        case Line::Baud38400:
            return 38400;
        case Line::Baud57600:
            return 57600;
        default:
            return 0;
    }
}

std::string line_name(Line line) {
    return line == Line::Usb ? "usb" : "serial" + std::to_string(baud_of(line));
}

class ScaleLink : public ::testing::Test {
  protected:
    void SetUp() override {
        terminal_ = std::make_unique<sim::Terminal>();
        g_heard.clear();
    }
    void TearDown() override {
        AL_LabelScale_SetLabelStatusCallback(nullptr);
        AL_LabelScale_Close(0);
        AL_OpScale_Close();
        terminal_.reset();
    }

    // Plugs a board on the line; the descriptor opens it (null on USB: the library finds it).
    sim::LabelScaleBoardModel &PlugBoard(Line line) {
        line_ = line;
        if (line == Line::Usb) {
            usb_ = terminal_->Plug(sim::LabelScaleBoardSpec());
            return terminal_->Attach<sim::LabelScaleBoardModel>(*usb_, 0);
        }
        serial_ = terminal_->AddSerial("/dev/ttyS1");
        std::memset(&descriptor_, 0, sizeof descriptor_);
        descriptor_.kind = AL_DEVICE_SERIAL;
        std::strcpy(descriptor_.info.serial.path, "/dev/ttyS1");
        descriptor_.info.serial.baud = static_cast<uint16_t>(baud_of(line));
        return terminal_->Attach<sim::LabelScaleBoardModel>(*serial_, serial_);
    }
    AL_Device *Descriptor() { return line_ == Line::Usb ? nullptr : &descriptor_; }
    sim::LabelScaleBoardModel &OpenScale(Line line) {
        sim::LabelScaleBoardModel &board = PlugBoard(line);
        EXPECT_EQ(AL_OpScale_Open(Descriptor()), 0);
        // Open puts the rate back to 10 when an earlier test in this process left another one.
        board.ClearBoardRequests();
        return board;
    }
    void Unplug() {
        if (usb_) {
            terminal_->Unplug(usb_);
            usb_.reset();
        } else if (serial_) {
            terminal_->RemoveSerial(serial_);
            serial_.reset();
        }
    }
    // The requests the board decoded since the last call.
    std::vector<sim::BoardRequest> Taken(sim::LabelScaleBoardModel &board) {
        auto r = board.BoardRequests();
        board.ClearBoardRequests();
        return r;
    }

    std::unique_ptr<sim::Terminal> terminal_;
    std::shared_ptr<sim::UsbDevice> usb_;
    std::shared_ptr<sim::SerialPeer> serial_;
    AL_Device descriptor_{};
    Line line_ = Line::Usb;
};

class EveryLine : public ScaleLink, public ::testing::WithParamInterface<Line> {};

struct Sent {
    std::uint8_t start;
    std::uint16_t code;
    std::uint16_t p1;
    std::uint8_t p2;
    Bytes payload;
};

TEST_P(EveryLine, ScaleCommandsPutTheirBytesOnTheWireAndDecodeTheReplies) {
    sim::LabelScaleBoardModel &board = OpenScale(GetParam());
    board.SetStreaming(false);
    if (GetParam() != Line::Usb) {
        EXPECT_EQ(board.LineSpeed(), baud_of(GetParam()))
            << "the board is paced by the speed the library set";
    }
    sim::BoardWeight w;
    w.status = 0x0B;  // bits 0, 1, 3
    w.mode = 2;
    w.unit = 2;  // a 0x02 byte inside the frame
    w.decimals = 2;
    w.gross = -12345;
    w.extra1 = 0x0102;
    w.extra2 = 0x0304;
    board.SetWeight(w);

    const struct {
        const char *name;
        std::function<int()> call;
        Sent sent;
    } commands[] = {
        {"zero", AL_OpScale_Zero, {0xAB, 0x8003, 0, 0, {}}},
        {"tare", AL_OpScale_Tare, {0xAB, 0x8004, 0, 0, {}}},
        {"pre-tare", [] { return AL_OpScale_PreTare(0x12345); }, {0xAB, 0x8005, 0x2345, 0x45, {}}},
        {"unit 9 is sent as 7", [] { return AL_OpScale_SetUnit(9); }, {0xAB, 0x8006, 0x0700, 0, {}}},
        {"unit 0x105 is sent as 5", [] { return AL_OpScale_SetUnit(0x105); }, {0xAB, 0x8006, 0x0500, 0, {}}},
        {"reset zero", AL_OpScale_ResetZero, {0xAB, 0x8007, 0, 0, {}}},
        {"drawer", AL_OpScale_OpenDrawer, {0xAA, 0x500F, 0, 0, {}}},
        {"light 5 is on", [] { return AL_OpScale_OpenLight(5); }, {0xAA, 0x5011, 0, 0, {1}}},
        {"light off", [] { return AL_OpScale_OpenLight(0); }, {0xAA, 0x5011, 0, 0, {0}}},
        {"rate 25 goes as 10", [] { return AL_OpScale_SetFrequency(25); }, {0xAB, 0x8001, 0x0A00, 0, {}}},
        {"rate 3", [] { return AL_OpScale_SetFrequency(3); }, {0xAB, 0x8001, 0x0300, 0, {}}},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 0);
        const auto got = Taken(board);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].valid) << got[0].fault;
        EXPECT_EQ(got[0].wire,
                  sim::board_kesp_frame(c.sent.start, c.sent.code, c.sent.p1, c.sent.p2, c.sent.payload));
    }
    EXPECT_EQ(board.Light(), 0);
    EXPECT_EQ(board.DrawerOpenings(), 1);
    EXPECT_EQ(board.ReportRate(), 3);
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 3);
    EXPECT_EQ(AL_OpScale_SetFrequency(3), 0);
    EXPECT_TRUE(Taken(board).empty()) << "the rate in force is not sent again";

    // Pre-tare 0x2345 counts and unit 5 are in force on the board now.
    board.SetWeight(w);
    OpscaleWeight got{};
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    EXPECT_EQ(got.flag0, 1);
    EXPECT_EQ(got.mode_set, 1);
    EXPECT_EQ(got.mode2, 1);
    EXPECT_EQ(got.flag2_clear, 1);
    EXPECT_EQ(got.flag1, 1);
    EXPECT_EQ(got.flag3, 1);
    EXPECT_EQ(got.flags_clear, 0);
    EXPECT_FLOAT_EQ(got.weight, static_cast<float>((-12345 - 0x2345) / 100.0));
    EXPECT_FLOAT_EQ(got.value1, static_cast<float>(0x0102 / 100.0));
    EXPECT_FLOAT_EQ(got.value2, static_cast<float>(0x0304 / 100.0));
    EXPECT_STREQ(got.unit, "t");
    EXPECT_EQ(Taken(board)[0].wire, sim::board_kesp_frame(0xAB, 0x8002, 0, 0));
    EXPECT_EQ(AL_OpScale_ReadWeight(nullptr), 0);

    board.SetVersionReply({0x21, 0x05, 0x20, 0x26, 0x12, 0x31, 0xFF, 0xFF});
    EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), "V2.105  2026-12-31");
    board.SetStatusReply({0x81, 2, 3, 4, 0xFE, 0x80, 0x01, 0x02, 0x03});
    OpBoxStatus status{};
    ASSERT_EQ(AL_OpScale_GetOPBoxStatus(&status), 0);
    EXPECT_EQ(status.status0, 0x81);
    EXPECT_EQ(status.status4, 0xFE);
    EXPECT_EQ(static_cast<std::uint32_t>(status.status_word), 0x80010203u);
    Taken(board);
    ASSERT_EQ(AL_OpScale_SyncDateTime(), 0);
    const auto sync = Taken(board);
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].code, 0x7003);
    EXPECT_EQ(sync[0].payload.size(), 12u);

    board.Script({sim::BoardFaultKind::Refuse});
    EXPECT_EQ(AL_OpScale_Tare(), -1);
    board.Script({sim::BoardFaultKind::Silence});
    EXPECT_EQ(AL_OpScale_Zero(), -2);
    EXPECT_EQ(AL_OpScale_Zero(), 0);
}

TEST_P(EveryLine, HostConnectionAndDeviceInformation) {
    sim::LabelScaleBoardModel &board = OpenScale(GetParam());
    board.SetStreaming(false);
    ASSERT_EQ(AL_LabelScale_LurnConnect(0x01020304), 0);
    auto got = Taken(board);
    // Rate 0 before the host frame, rate 10 again after it.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].wire, sim::board_kesp_frame(0xAB, 0x8001, 0, 0));
    EXPECT_EQ(got[2].wire, sim::board_kesp_frame(0xAB, 0x8001, 0x0A00, 0));
    ASSERT_TRUE(got[1].host && got[1].valid) << got[1].fault;
    EXPECT_EQ(got[1].group, 14);
    EXPECT_EQ(got[1].command, 1);
    const int speed_code = GetParam() == Line::Usb ? 4 : static_cast<int>(GetParam());
    EXPECT_THAT(Bytes(got[1].payload.begin(), got[1].payload.begin() + 4), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(got[1].payload[10], speed_code);
    for (int i = 4; i < 10; ++i) {
        EXPECT_LT(got[1].payload[i] & 0x0F, 10) << "BCD digits of the date";
    }
    EXPECT_TRUE(std::all_of(got[1].payload.begin() + 11, got[1].payload.end(), [](int b) { return b == 0; }));

    ASSERT_EQ(AL_LabelScale_LurnDisconnect(0x0A0B0C0D), 0);
    got = Taken(board);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].command, 2);
    EXPECT_THAT(Bytes(got[1].payload.begin(), got[1].payload.begin() + 5),
                ElementsAre(0x0A, 0x0B, 0x0C, 0x0D, 0));

    // The 301-byte device information takes 313 ms on the line at 9600 baud.
    M3DeviceInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(AL_OpScale_GetM3DeviceInfo(&info), 0);
    got = Taken(board);
    // Rate 0 once: the pushes and pops inside find it in force already.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].wire, sim::board_kesp_frame(0xAB, 0x8001, 0, 0));
    EXPECT_EQ(got[1].command, 1);
    EXPECT_THAT(Bytes(got[1].payload.begin(), got[1].payload.begin() + 4), ElementsAre(0, 0, 0x05, 0x2C));
    EXPECT_EQ(got[2].command, 3);
    EXPECT_THAT(Bytes(got[2].payload.begin(), got[2].payload.begin() + 4), ElementsAre(0xFF, 0x0F, 0x00, 0));
    EXPECT_EQ(got[3].wire, sim::board_kesp_frame(0xAB, 0x8001, 0x0A00, 0));
    const Bytes r = [] {
        Bytes b(256);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return b;
    }();
    EXPECT_EQ(info.byte0, r[0]);
    EXPECT_THAT(info.code1, ElementsAre(r[1], r[2], 0, 0, 0));
    EXPECT_THAT(info.code3, ElementsAre(r[3], r[4], r[5], r[6], 0));
    EXPECT_TRUE(std::equal(r.begin() + 7, r.begin() + 23, info.text7));
    EXPECT_THAT(Bytes(info.text7 + 16, info.text7 + 20), ElementsAre(0, 0, 0, 0));
    EXPECT_STREQ(info.version, "V2.105");
    EXPECT_EQ(info.byte25, r[25]);
    EXPECT_STREQ(info.address, "192.168.1.77");
    EXPECT_TRUE(std::equal(r.begin() + 30, r.begin() + 36, info.raw30));
    EXPECT_EQ(info.byte36, r[36]);
    EXPECT_EQ(info.byte37, r[37]);
    EXPECT_EQ(info.word38, (r[38] << 8) | r[39]);
    EXPECT_EQ(info.word40, (r[40] << 8) | r[41]);
    EXPECT_TRUE(std::equal(r.begin() + 42, r.begin() + 52, info.text42));
    EXPECT_EQ(info.text42[10], 0);
    auto be = [&r](int at) {
        return (static_cast<std::uint32_t>(r[at]) << 24) | (r[at + 1] << 16) | (r[at + 2] << 8) | r[at + 3];
    };
    EXPECT_EQ(info.number52, be(52));
    EXPECT_EQ(info.number56, be(56));
    EXPECT_EQ(info.number60, be(60));
    EXPECT_STREQ(info.date_time, "2026-12-31 23:59:58");
    EXPECT_EQ(info.number71, be(71));
    EXPECT_EQ(info.byte75, r[75]);
    EXPECT_THAT(Bytes(info.firmware_tag, info.firmware_tag + 6), ElementsAre('M', '3', 1, 2, 0, 0));
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 10);

    EXPECT_EQ(AL_OpScale_GetM3DeviceInfo(nullptr), 0) << "queries without a record too";
    // The connect answered as usual (rate 0 already: no rate requests), the query with the bare
    // acknowledgement: no information, so no record, and the caller learns it.
    ASSERT_EQ(AL_LabelScale_SetFrequency(0), 0);
    for (M3DeviceInfo *record : {&info, static_cast<M3DeviceInfo *>(nullptr)}) {
        std::memset(&info, 0xCC, sizeof info);
        board.Script({sim::BoardFaultKind::Late, 1, 0ms});
        board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, {0x02}});
        EXPECT_EQ(AL_OpScale_GetM3DeviceInfo(record), -1) << "a short reply to the query";
        EXPECT_EQ(static_cast<unsigned char>(info.version[0]), 0xCC) << "nothing stored";
    }
    ASSERT_EQ(AL_LabelScale_SetFrequency(10), 0);
    board.Script({sim::BoardFaultKind::Silence, 2});
    EXPECT_EQ(AL_LabelScale_LurnConnect(7), -2);
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 10) << "the rate is popped on failure too";
}

TEST_P(EveryLine, WeightReportsReachTheCallbackOnlyWhenTheyChange) {
    sim::LabelScaleBoardModel &board = OpenScale(GetParam());
    board.Put(1500);
    AL_OpScale_SetWeightChangeCallback(on_weight);
    ASSERT_TRUE(g_heard.wait_weights(1)) << "the first report always passes";
    // A report the board built before the new weight may still come first: then 1.5 kg follows it.
    ASSERT_TRUE(eventually([] { return g_heard.weights_now().back().weight == 1.5f; }));
    const std::size_t heard = g_heard.weights_now().size();
    ASSERT_LE(heard, 2u);
    const std::uint64_t reports = board.ReportsSent();
    ASSERT_TRUE(eventually([&] { return board.ReportsSent() >= reports + 3; }));
    EXPECT_EQ(g_heard.weights_now().size(), heard) << "equal reports are filtered";
    EXPECT_FLOAT_EQ(sOpscaleWeight.weight, 1.5f);
    board.Put(2250);
    ASSERT_TRUE(g_heard.wait_weights(heard + 1));
    EXPECT_FLOAT_EQ(g_heard.weights_now()[heard].weight, 2.25f);
    sim::BoardWeight w = board.Weight();
    w.status = 0x00;  // the weight unchanged, a flag changed
    board.SetWeight(w);
    ASSERT_TRUE(g_heard.wait_weights(heard + 2));
    EXPECT_EQ(g_heard.weights_now()[heard + 1].flag0, 0);
    EXPECT_STREQ(g_heard.weights_now()[heard + 1].unit, "kg");
}

INSTANTIATE_TEST_SUITE_P(Lines, EveryLine,
                         ::testing::Values(Line::Baud9600, Line::Baud19200, Line::Baud38400, Line::Baud57600,
                                           Line::Usb),
                         [](const auto &info) { return line_name(info.param); });

TEST_F(ScaleLink, WeightModesAndTheLinkReplyConventions) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    board.SetStreaming(false);
    sim::BoardWeight w;
    w.mode = 0x7F;
    w.decimals = 1;
    w.gross = 77;
    w.extra1 = 5;
    w.extra2 = 6;
    board.SetWeight(w);
    OpscaleWeight got{};
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    EXPECT_EQ(got.mode_set, 1);
    EXPECT_EQ(got.mode2, 0);
    EXPECT_FLOAT_EQ(got.weight, 7.7f);
    EXPECT_EQ(got.value1, 0.0f);
    EXPECT_EQ(got.value2, 0.0f);
    w.mode = 0;
    board.SetWeight(w);
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    EXPECT_EQ(got.mode_set, 0);
    EXPECT_EQ(got.value1, 0.0f) << "mode 0 has no extra values";

    // A reply longer than the buffer: the buffer's size is copied and reported.
    std::uint8_t reply[4] = {};
    unsigned int length = 99;
    ASSERT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x9112, 0, 0, nullptr, 0, reply, sizeof reply, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_THAT(reply, ElementsAre(0x12, 0x34, 0x20, 0x26));
    // Size 0: no wait for a reply; a null buffer with a size waits and tests the reply.
    board.Script({sim::BoardFaultKind::Silence});
    EXPECT_EQ(AL_LabelScale_SendCmd(0xAB, 0x8003, 0, 0, nullptr, 0, nullptr, 0), 0);
    board.Script({sim::BoardFaultKind::Refuse});
    EXPECT_EQ(AL_LabelScale_SendCmd(0xAB, 0x8003, 0, 0, nullptr, 0, nullptr, 1), -1);
    // A frame of the other kind in the slot does not unpack as the request's kind.
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, {0x02}});
    EXPECT_EQ(AL_OpScale_Zero(), -9) << "a short reply to a Kesp request";
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, sim::board_host_frame(14, 3, Bytes(256, 7))});
    EXPECT_EQ(AL_OpScale_Tare(), -9) << "a host frame to a Kesp request";
    std::uint8_t data[300];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(AL_LabelScale_SetFrequency(0), 0);  // the host requests then go without rate requests
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, sim::board_kesp_frame(0xAB, 0x8003, 0, 0)});
    EXPECT_EQ(AL_LabelScale_SendLurnCmd(14, 3, nullptr, 0, data, 300), -9)
        << "a Kesp frame to a host request";
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, {0x02}});
    EXPECT_EQ(AL_LabelScale_SendLurnCmd(14, 3, nullptr, 0, data, 300), 0);
    EXPECT_TRUE(std::all_of(data, data + 300, [](int b) { return b == 0; })) << "the short reply zero-fills";
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, sim::board_host_frame(14, 3, Bytes(256, 7))});
    EXPECT_EQ(AL_LabelScale_SendLurnCmd(14, 3, nullptr, 0, data, 300), 0);
    EXPECT_TRUE(std::all_of(data, data + 256, [](int b) { return b == 7; }));
    EXPECT_TRUE(std::all_of(data + 256, data + 300, [](int b) { return b == 0; }));
    EXPECT_EQ(AL_LabelScale_Write(nullptr, 3), 0);
    EXPECT_EQ(_getUnit(16), std::string());
    EXPECT_STREQ(_getUnit(15), "klb");
}

// A reply that carries less than its record (a bare acknowledgement, or a line that echoes the
// request) is no weight and no status; where the answer is an acknowledgement it stays a success.
TEST_F(ScaleLink, RepliesWithoutTheirRecordAreMalformed) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    board.SetStreaming(false);
    const Bytes record8 = {0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x30, 0x39};
    const struct {
        const char *name;
        std::uint8_t start;
        std::uint16_t code;
        Bytes payload;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"weight, no data",
         0xAB,
         0x8002,
         {},
         [] {
             OpscaleWeight w{};
             return AL_OpScale_ReadWeight(&w);
         },
         -9},
        {"weight, 7 bytes", 0xAB, 0x8002, Bytes(record8.begin(), record8.end() - 1),
         [] { return AL_OpScale_ReadWeight(nullptr); }, -9},
        {"weight, the 8 bytes of mode 0", 0xAB, 0x8002, record8,
         [] {
             OpscaleWeight w{};
             const int r = AL_OpScale_ReadWeight(&w);
             return r == 0 && w.weight == 12.345f ? 0 : 1;
         },
         0},
        {"OP box status, no data",
         0xAB,
         0x9116,
         {},
         [] {
             OpBoxStatus b{};
             return AL_OpScale_GetOPBoxStatus(&b);
         },
         -9},
        {"OP box status, 8 of 9 bytes", 0xAB, 0x9116, Bytes(8, 1),
         [] { return AL_OpScale_GetOPBoxStatus(nullptr); }, -9},
        {"label printer status, no data",
         0xAA,
         0x5007,
         {},
         [] {
             LabelPrinterStatus st{};
             return AL_LabelPrinter_GetStatus(&st);
         },
         -9},
        {"label printer status, its status byte",
         0xAA,
         0x5007,
         {0x01},
         [] {
             LabelPrinterStatus st{};
             const int r = AL_LabelPrinter_GetStatus(&st);
             return r == 0 && st.bit0 == 1 && st.byte9 == 0 ? 0 : 1;
         },
         0},
        {"tare, an acknowledgement", 0xAB, 0x8004, {}, AL_OpScale_Tare, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0,
                      sim::board_kesp_frame(c.start, c.code, 0, 0, c.payload)});
        EXPECT_EQ(c.call(), c.expected);
    }
}

TEST_F(ScaleLink, ReaderFindsFramesAmongGarbageAndAcrossSplits) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Baud57600);
    board.SetStreaming(false);
    sim::BoardWeight w;
    w.unit = 2;
    w.decimals = 2;  // bytes 0x02 inside the payload
    w.gross = 0x020202;
    board.SetWeight(w);
    const Bytes garbage = {0x55, 0x02 ^ 0x80, 0xAA, 0x00, 0xAB, 0x03, 0x81, 0x11};
    // Split at every byte of the 31-byte reply: in the header, at the 0x02 bytes, in the CRC.
    for (int at = 1; at < 31; ++at) {
        SCOPED_TRACE("split after byte " + std::to_string(at));
        board.Script({sim::BoardFaultKind::Split, 1, 30ms, at});
        OpscaleWeight got{};
        ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
        EXPECT_FLOAT_EQ(got.weight, static_cast<float>(0x020202 / 100.0));
        EXPECT_STREQ(got.unit, "t");
    }
    board.Script({sim::BoardFaultKind::GarbageBefore, 1, 0ms, 0, garbage});
    OpscaleWeight got{};
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    EXPECT_STREQ(got.unit, "t");

    // A short reply after a stray byte that could begin a header is still recognised in time.
    board.Script({sim::BoardFaultKind::GarbageBefore, 1, 0ms, 0, {0x11, 0xAB}});
    EXPECT_EQ(AL_LabelScale_LurnDisconnect(1), 0);
    board.Script({sim::BoardFaultKind::GarbageBefore, 1, 0ms, 0, {0x03, 0x81, 0x82}});
    EXPECT_EQ(AL_LabelScale_LurnDisconnect(1), 0) << "after the beginning of a host frame that broke off";

    // A reply whose payload check fails is no reply; the next one is found. (No byte of this one
    // is 0x02, which would count as a short reply once the frame is taken apart as stray bytes.)
    Bytes broken = sim::board_kesp_frame(0xAB, 0x9112, 0, 0, Bytes(8, 0x11));
    broken.back() ^= 0xFF;
    ASSERT_EQ(std::count(broken.begin(), broken.end(), 0x02), 0);
    std::uint8_t version[8] = {};
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0, broken});
    EXPECT_EQ(AL_LabelScale_SendCmd(0xAB, 0x9112, 0, 0, nullptr, 0, version, sizeof version), -2);
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    // A header whose 200 bytes of payload never come is given up after five idle polls (half a
    // second): a reply a while later is found again, not taken as part of that payload.
    const Bytes announcing = sim::board_kesp_frame(0xAB, 0x9112, 0, 0, Bytes(200, 0x11));
    board.Script({sim::BoardFaultKind::Substitute, 1, 0ms, 0,
                  Bytes(announcing.begin(), announcing.begin() + static_cast<long>(kKespHeaderBytes))});
    EXPECT_EQ(AL_OpScale_Zero(), -2);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(AL_OpScale_Zero(), 0);

    // A 0x02 right in front of a Kesp reply is a stray byte, not the short reply.
    board.Script({sim::BoardFaultKind::GarbageBefore, 1, 0ms, 0, {0x02}});
    EXPECT_EQ(AL_OpScale_Tare(), 0);
    // A pause after the 0x02 of the code 0x8002 (header byte 6): the header is still under way.
    board.Script({sim::BoardFaultKind::Split, 1, 150ms, 7});
    ASSERT_EQ(AL_OpScale_ReadWeight(&got), 0);
    EXPECT_STREQ(got.unit, "t");
}

TEST_F(ScaleLink, ReportRatePushPopAndItsOneValueSaveSlot) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    board.SetStreaming(false);
    auto rates_sent = [&] {
        std::vector<int> rates;
        for (const auto &r : Taken(board)) rates.push_back(r.p1 >> 8);
        return rates;
    };
    EXPECT_EQ(AL_LabelScale_PushFrequency(5), 5);
    EXPECT_EQ(AL_LabelScale_PushFrequency(7), 7) << "a second push overwrites the saved 10 with 5";
    EXPECT_EQ(AL_LabelScale_PopFrequency(), 5);
    EXPECT_EQ(AL_LabelScale_PopFrequency(), 5) << "nothing left to pop: nothing sent";
    EXPECT_THAT(rates_sent(), ElementsAre(5, 7, 5));
    EXPECT_EQ(AL_LabelScale_PushFrequency(5), 5) << "the rate in force: saved, not sent";
    EXPECT_EQ(AL_LabelScale_SetFrequency(300), 0) << "300 & 0xFF = 44, sent as 10";
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 300);
    EXPECT_EQ(AL_LabelScale_PopFrequency(), 5);
    EXPECT_THAT(rates_sent(), ElementsAre(10, 5));
    board.Script({sim::BoardFaultKind::Refuse});
    EXPECT_EQ(AL_LabelScale_SetFrequency(8), -1);
    EXPECT_EQ(AL_LabelScale_GetFrequency(), 5) << "a refused rate is not recorded";
    EXPECT_EQ(AL_LabelScale_SetFrequency(10), 0);
}

TEST_F(ScaleLink, ConnectAtAnotherLineSpeedSendsSpeedCode4) {
    sim::LabelScaleBoardModel &board = PlugBoard(Line::Baud9600);
    board.SetStreaming(false);
    descriptor_.info.serial.baud = 4800;
    ASSERT_EQ(AL_OpScale_Open(&descriptor_), 0);
    board.ClearBoardRequests();
    ASSERT_EQ(AL_LabelScale_LurnConnect(1), 0);
    const auto sent = Taken(board);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].payload[10], 4);
}

TEST_F(ScaleLink, LongFramesAreKeptWhileTheyFitTheReaderBuffer) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Baud57600);
    board.SetStreaming(false);
    // 715 bytes: more than half the buffer is kept across reads until the frame is whole.
    Bytes version(700);
    for (std::size_t i = 0; i < version.size(); ++i)
        version[i] = static_cast<std::uint8_t>(i % 7);  // 0x02s too
    board.SetVersionReply(version);
    Bytes reply(800);
    unsigned int length = 0;
    ASSERT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x9112, 0, 0, nullptr, 0, reply.data(), 800, &length), 0);
    ASSERT_EQ(length, 700u);
    EXPECT_TRUE(std::equal(version.begin(), version.end(), reply.begin()));
    // 1115 bytes never fit: the frame is lost, and the frames after it are found again.
    board.SetVersionReply(Bytes(1100, 0x33));
    EXPECT_EQ(AL_LabelScale_SendCmd_Exp(0xAB, 0x9112, 0, 0, nullptr, 0, reply.data(), 800, &length), -2);
    board.SetVersionReply({0x10, 0x01, 0x20, 0x25, 0x01, 0x31, 0, 0});
    EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), "V1.001  2025-01-31");
}

TEST_F(ScaleLink, ALateReplyIsNotTakenByTheNextRequest) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Baud19200);
    board.SetStreaming(false);
    AL_LabelScale_SetLabelStatusCallback(on_status);
    board.SetVersionReply({0x99, 0x99, 0x20, 0x26, 0x01, 0x02, 0, 0});
    board.Script({sim::BoardFaultKind::Late, 1, 700ms});
    EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), "");
    // A status report right behind the late reply shows when the reader has put that reply aside.
    const std::uint64_t sent = board.FramesSent();
    ASSERT_TRUE(board.WaitForFramesSent(sent + 1, 3s));
    board.SendLabelStatusReport({0x01});
    ASSERT_TRUE(g_heard.wait_statuses(1));
    board.SetStatusReply({9, 8, 7, 6, 5, 0, 0, 0, 1});
    OpBoxStatus status{};
    ASSERT_EQ(AL_OpScale_GetOPBoxStatus(&status), 0);
    EXPECT_EQ(status.status0, 9) << "the version reply left in the slot was dropped by the write";
    EXPECT_EQ(status.status_word, 1);
}

TEST_F(ScaleLink, StatusReportsAndRepliesAreRoutedByTheRequestInFlight) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Baud38400);
    board.SetStreaming(false);
    AL_LabelScale_SetLabelStatusCallback(on_status);
    board.SendLabelStatusReport({0xC7 | 0x38, 0x11, 0x22, 3, 4, 5, 6, 7, 8, 0x99});
    board.SendLabelStatusReport({0x38});
    board.SendLabelStatusReport({0x41, 0x05});  // shorter than 10 bytes: the rest reads 0
    ASSERT_TRUE(g_heard.wait_statuses(3));
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        const LabelPrinterStatus &a = g_heard.statuses[0];
        EXPECT_EQ(a.bit0 + a.bit1 + a.bit2 + a.bit3 + a.bit4 + a.bit5 + a.bit6 + a.bit7, 8);
        EXPECT_EQ(a.clear, 0);
        EXPECT_EQ(a.byte1, 0x11);
        EXPECT_EQ(a.byte2, 0x22);
        EXPECT_EQ(a.byte9, 0x99);
        EXPECT_EQ(g_heard.statuses[1].clear, 1) << "bits 3, 4 and 5 do not count";
        const LabelPrinterStatus &c = g_heard.statuses[2];
        EXPECT_EQ(c.bit0, 1);
        EXPECT_EQ(c.bit6, 1);
        EXPECT_EQ(c.byte1, 5);
        EXPECT_EQ(c.byte2, 0);
        EXPECT_EQ(c.byte9, 0);
    }
    // With a 0x5007 request in flight the status frame is its reply.
    board.SetLabelStatus({0x04, 0x0A});
    std::uint8_t reply[10] = {};
    unsigned int length = 0;
    ASSERT_EQ(AL_LabelScale_SendCmd_Exp(0xAA, 0x5007, 0, 0, nullptr, 0, reply, sizeof reply, &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_THAT(Bytes(reply, reply + 2), ElementsAre(0x04, 0x0A));
    std::lock_guard<std::mutex> hold(g_heard.lock);
    EXPECT_EQ(g_heard.statuses.size(), 3u);
}

TEST_F(ScaleLink, HandlersCallIntoTheLinkWithoutDeadlock) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    // Reports without a handler change nothing, and the frames after them are still recognised.
    ASSERT_TRUE(eventually([&] { return board.ReportsSent() >= 2; }));
    EXPECT_EQ(AL_OpScale_Zero(), 0);

    std::atomic<int> read_result{1};
    std::atomic<int> open_seen{-1};
    g_heard.on_weight = [&] {
        read_result = AL_OpScale_ReadWeight(nullptr);  // needs the reader: refused at once
        open_seen = AL_LabelScale_isOpen();
        AL_LabelScale_SetFrequency(AL_LabelScale_GetFrequency());
    };
    AL_OpScale_SetWeightChangeCallback(on_weight);
    ASSERT_TRUE(g_heard.wait_weights(1));
    ASSERT_TRUE(eventually([&] { return open_seen.load() == 1; }));
    EXPECT_EQ(read_result.load(), -2);
    EXPECT_EQ(AL_OpScale_Tare(), 0) << "the link still works";

    // A handler that closes the link tears it down from the reader thread, which ends on its own.
    const int threads = sim::CountThreads();
    {
        std::lock_guard<std::mutex> hold(g_heard.lock);
        g_heard.on_weight = [] { AL_LabelScale_Close(1); };
    }
    board.Put(4321);
    ASSERT_TRUE(eventually([] { return AL_LabelScale_isOpen() == 0; }));
    EXPECT_TRUE(sim::WaitForThreadCount(threads - 1, 3s)) << sim::CountThreads() << " threads";
    EXPECT_EQ(AL_OpScale_Zero(), -3);
    g_heard.clear();
}

TEST_F(ScaleLink, TwoUsersOpenAndCloseInAnyOrder) {
    PlugBoard(Line::Usb);
    const int threads = sim::SettledThreadCount();
    EXPECT_EQ(AL_LabelScale_isOpen(), 0);
    EXPECT_EQ(AL_LabelScale_Info(), nullptr);
    EXPECT_EQ(AL_LabelScale_Write(reinterpret_cast<const std::uint8_t *>("x"), 1), -1);
    EXPECT_EQ(AL_OpScale_Zero(), -3);
    EXPECT_STREQ(AL_OpScale_GetOPBoxVersion(), "");
    EXPECT_EQ(AL_LabelScale_LurnConnect(1), -3);
    const struct {
        const char *name;
        int first_open, second_open, first_close;
    } orders[] = {{"printer, scale, printer closes first", 0, 1, 0},
                  {"printer, scale, scale closes first", 0, 1, 1},
                  {"scale, printer, scale closes first", 1, 0, 1},
                  {"scale, printer, printer closes first", 1, 0, 0}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.name);
        ASSERT_EQ(AL_LabelScale_Open(nullptr, o.first_open), 0);
        AL_Device nowhere{};
        nowhere.kind = AL_DEVICE_SERIAL;
        std::strcpy(nowhere.info.serial.path, "/dev/ttyNONE");
        EXPECT_EQ(AL_LabelScale_Open(&nowhere, o.second_open), 0)
            << "the open link is shared, the descriptor unused";
        EXPECT_EQ(AL_LabelScale_Close(o.first_close), 0);
        EXPECT_EQ(AL_LabelScale_isOpen(), 1);
        EXPECT_EQ(AL_OpScale_Zero(), 0) << "the other user keeps the link";
        ASSERT_NE(AL_LabelScale_Info(), nullptr);
        EXPECT_EQ(AL_LabelScale_Info()->kind, AL_DEVICE_USB);
        EXPECT_EQ(AL_LabelScale_Close(o.first_close == 0 ? 1 : 0), 0);
        EXPECT_EQ(AL_LabelScale_isOpen(), 0);
        EXPECT_TRUE(sim::WaitForThreadCount(threads, 3s)) << "reader and channel threads end";
    }
    AL_Device nowhere{};
    nowhere.kind = AL_DEVICE_SERIAL;
    std::strcpy(nowhere.info.serial.path, "/dev/ttyNONE");
    nowhere.info.serial.baud = 9600;
    EXPECT_EQ(AL_OpScale_Open(&nowhere), -5);
    EXPECT_EQ(AL_LabelScale_isOpen(), 0);
}

struct EcrCase {
    const char *name;
    std::optional<std::string> file;  // "/etc/macno" before, none: no file
    std::optional<Bytes> board;       // the board's reply, none: the board is silent
    std::string expected;
    std::optional<std::string> file_after;
};

TEST_F(ScaleLink, EcrIdFromTheBoardAndTheFile) {
    terminal_->MountTmpfs("/etc");
    sim::LabelScaleBoardModel &board = OpenScale(Line::Baud9600);
    board.SetStreaming(false);
    auto text = [](const char *s) { return Bytes(s, s + std::strlen(s)); };
    const std::vector<EcrCase> cases = {
        {"board silent, file with a line feed", "ABCDEFGHIJKLM\n", std::nullopt, "ABCDEFGHIJKLM",
         "ABCDEFGHIJKLM\n"},
        {"board silent, file with a CR", "ABCDEFGHIJKLM\r", std::nullopt, "ABCDEFGHIJKLM", std::nullopt},
        {"board silent, file too short", "ABCDEFGHIJKL\n", std::nullopt, "0000000000000", std::nullopt},
        {"board silent, no file", std::nullopt, std::nullopt, "0000000000000", std::nullopt},
        {"board wins and the file follows", "ABCDEFGHIJKLM", text("NMLKJIHGFEDCB"), "NMLKJIHGFEDCB",
         "NMLKJIHGFEDCB"},
        {"board and file agree, nothing written", "NMLKJIHGFEDCB\n", text("NMLKJIHGFEDCB"), "NMLKJIHGFEDCB",
         "NMLKJIHGFEDCB\n"},
        {"a missing file is not made", std::nullopt, text("NMLKJIHGFEDCB"), "NMLKJIHGFEDCB", std::nullopt},
        {"board shorter, the file serves", "ABCDEFGHIJKLM", text("SHORT"), "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"board shorter, no file", std::nullopt, text("SHORT"), "0000000000000", std::nullopt},
    };
    for (const EcrCase &c : cases) {
        SCOPED_TRACE(c.name);
        AL_OpScale_Close();  // the teardown drops the cached ID
        ASSERT_EQ(AL_OpScale_Open(&descriptor_), 0);
        terminal_->RemoveFile("/etc/macno");
        if (c.file) terminal_->WriteFile("/etc/macno", *c.file);
        if (c.board) {
            board.SetEcrIdReply(*c.board);
        } else {
            board.Script({sim::BoardFaultKind::Silence});
        }
        EXPECT_EQ(std::string(AL_LabelScale_GetEcrID()), c.expected);
        byte_buffer *after = file_readAll("/etc/macno");
        if (c.file_after) {
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(std::string(after->data, after->data + after->size), *c.file_after);
        }
        if (after != nullptr) {
            std::free(after->data);
            std::free(after);
        }
    }
    // A cached ID stays until the teardown, also after SetEcrID; the board and the file take the new one.
    board.SetEcrIdReply(text("CACHEDCACHED1"));
    AL_OpScale_Close();
    ASSERT_EQ(AL_OpScale_Open(&descriptor_), 0);
    terminal_->WriteFile("/etc/macno", "0000000000000");
    EXPECT_STREQ(AL_LabelScale_GetEcrID(), "CACHEDCACHED1");
    EXPECT_EQ(AL_LabelScale_SetEcrID("NEWIDNEWIDNEW"), 0);
    EXPECT_EQ(board.EcrId(), "NEWIDNEWIDNEW");
    EXPECT_STREQ(AL_LabelScale_GetEcrID(), "CACHEDCACHED1");
    EXPECT_EQ(AL_LabelScale_SetEcrID("TWELVECHARSX"), -6);
    EXPECT_EQ(AL_LabelScale_SetEcrID(nullptr), -6);
    AL_OpScale_Close();
    ASSERT_EQ(AL_OpScale_Open(&descriptor_), 0);
    EXPECT_STREQ(AL_LabelScale_GetEcrID(), "NEWIDNEWIDNEW");
}

// A Kesp request waits 500 ms: a reply at 700 ms is missed, one at 350 ms is taken, each outcome
// within three attempts. A reply that came late is dropped by the next request.
TEST_F(ScaleLink, ReplyTimeOutLiesBetween350And700Milliseconds) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    board.SetStreaming(false);
    auto seen = [&](std::chrono::milliseconds delay, int expected) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            board.Script({sim::BoardFaultKind::Late, 1, delay});
            const int result = AL_OpScale_Zero();
            if (result == -2) {
                std::this_thread::sleep_for(delay);  // the late reply has come and gone
            }
            if (result == expected) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(seen(700ms, -2)) << "a reply at 700 ms is missed";
    EXPECT_TRUE(seen(350ms, 0)) << "a reply at 350 ms is taken";
}

// Each teardown removes the weight handler: after the link opens again, reports reach no handler
// until one is set again.
TEST_F(ScaleLink, ATeardownRemovesTheWeightHandler) {
    sim::LabelScaleBoardModel &board = PlugBoard(Line::Usb);
    ASSERT_EQ(AL_LabelScale_Open(nullptr, 0), 0);
    AL_LabelScale_SetWeightCallback(on_weight);
    ASSERT_TRUE(g_heard.wait_weights(1));
    ASSERT_EQ(AL_LabelScale_Close(0), 0);
    g_heard.clear();
    ASSERT_EQ(AL_LabelScale_Open(nullptr, 0), 0);
    const std::uint64_t reports = board.ReportsSent();
    ASSERT_TRUE(eventually([&] { return board.ReportsSent() >= reports + 3; }));
    EXPECT_TRUE(g_heard.weights_now().empty());
    AL_LabelScale_Close(0);
}

// The open check of one thread must not tear down the link another thread has just opened.
TEST_F(ScaleLink, AnOpenCheckOnAnotherThreadKeepsAFreshLink) {
    PlugBoard(Line::Usb).SetStreaming(false);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::thread checker([&stop] {
            while (!stop.load()) AL_LabelScale_isOpen();
        });
        const int opened = AL_OpScale_Open(Descriptor());
        const int tared = AL_OpScale_Tare();
        stop = true;
        checker.join();
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(tared, 0) << "the link opened is still there";
        AL_OpScale_Close();
    }
}

std::atomic<int> g_slow_statuses{0};
void slow_status(int, int, int, int, int, int, int, int, int, int, int, int) {
    g_slow_statuses.fetch_add(1);
    std::this_thread::sleep_for(90ms);
}

// Reports that arrive while a handler runs are still unread when the next request is written; on
// this link they are the reader's, and the write must not discard them.
TEST_F(ScaleLink, ReportsQueuedWhileAHandlerRunsOutliveTheNextRequest) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    board.SetStreaming(false);
    g_slow_statuses = 0;
    AL_LabelScale_SetLabelStatusCallback(slow_status);
    constexpr int kPairs = 10;
    for (int i = 0; i < kPairs; ++i) {
        board.SendLabelStatusReport({static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(eventually([i] { return g_slow_statuses.load() > 2 * i; }));
        // The second report comes while the handler still runs for the first.
        const std::uint64_t sent = board.FramesSent();
        board.SendLabelStatusReport({static_cast<std::uint8_t>(i + 100)});
        ASSERT_TRUE(board.WaitForFramesSent(sent + 1, 3s));
        EXPECT_EQ(AL_OpScale_Zero(), 0);
        ASSERT_TRUE(eventually([i] { return g_slow_statuses.load() >= 2 * i + 2; }, 2s))
            << "report " << 2 * i + 1 << " was lost";
    }
    AL_LabelScale_SetLabelStatusCallback(nullptr);
}

std::atomic<bool> g_callback_state_freed{false};
std::atomic<int> g_callbacks_in{0};
std::atomic<int> g_ran_on_freed_state{0};
void slow_weight(int, int, int, int, int, int, int, float, float, float, const char *) {
    g_callbacks_in.fetch_add(1);
    std::this_thread::sleep_for(150ms);
    if (g_callback_state_freed.load()) g_ran_on_freed_state.fetch_add(1);
}
void slow_label_status(int, int, int, int, int, int, int, int, int, int, int, int) {
    g_callbacks_in.fetch_add(1);
    std::this_thread::sleep_for(150ms);
    if (g_callback_state_freed.load()) g_ran_on_freed_state.fetch_add(1);
}

// Close (and removing a callback) returns only after a callback that is running has returned, so
// the application may free what the callback uses; the label printer keeps the link meanwhile.
TEST_F(ScaleLink, CloseWaitsForACallbackThatIsRunning) {
    sim::LabelScaleBoardModel &board = OpenScale(Line::Usb);
    ASSERT_EQ(AL_LabelPrinter_Open(nullptr), 0);
    const struct {
        const char *name;
        std::function<void()> install, send, close;
    } cases[] = {
        {"weight callback, scale closes", [] { AL_OpScale_SetWeightChangeCallback(slow_weight); },
         [&board] { board.Put(static_cast<std::int32_t>(g_callbacks_in.load()) + 777); },
         [] { AL_OpScale_Close(); }},
        {"status callback removed", [] { AL_LabelPrinter_SetStatusChangedCallback(slow_label_status); },
         [&board] { board.SendLabelStatusReport({0x41}); },
         [] { AL_LabelPrinter_SetStatusChangedCallback(nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_callback_state_freed = false;
        g_ran_on_freed_state = 0;
        const int before = g_callbacks_in.load();
        c.install();
        c.send();
        ASSERT_TRUE(eventually([before] { return g_callbacks_in.load() > before; }));
        c.close();
        g_callback_state_freed = true;
        std::this_thread::sleep_for(300ms);  // what a callback left running would still do
        EXPECT_EQ(g_ran_on_freed_state.load(), 0);
    }
    EXPECT_EQ(AL_LabelScale_isOpen(), 1);
    AL_LabelPrinter_Close();
}

class UnplugWhileStreaming : public ScaleLink, public ::testing::WithParamInterface<Line> {};

TEST_P(UnplugWhileStreaming, TheLinkClosesAndNothingIsLeftAfterManyCycles) {
    constexpr int kCycles = 200 / TORVI_STRESS_DIVISOR;
    auto cycle = [this] {
        sim::LabelScaleBoardModel &board = PlugBoard(GetParam());
        if (AL_OpScale_Open(Descriptor()) != 0) return false;
        AL_OpScale_SetWeightChangeCallback(on_weight);
        board.Put(static_cast<std::int32_t>(g_heard.weights_now().size()) + 1);
        if (!g_heard.wait_weights(1)) return false;
        Unplug();
        // USB: the reader ends by itself and the next operation tears the link down. A hung-up serial
        // line stays open as a channel: requests fail to write until the users close the link.
        const int gone = GetParam() == Line::Usb ? -3 : -2;
        const bool noticed = eventually([gone] { return AL_OpScale_Zero() == gone; });
        AL_OpScale_Close();
        g_heard.clear();
        return noticed && AL_LabelScale_isOpen() == 0;
    };
    torvi_test::ExpectNothingLeftAfterCycles(kCycles, cycle, 3s);
}

INSTANTIATE_TEST_SUITE_P(Lines, UnplugWhileStreaming, ::testing::Values(Line::Baud57600, Line::Usb),
                         [](const auto &info) { return line_name(info.param); });

}  // namespace
