// The RFID reader on the simulated terminal: every command's bytes as the reader receives them, the
// status byte and AL_Rfid_Errno, the search sequence and its one-time configuration, and whole card
// dialogues against the card model (keys, access conditions, value blocks, states).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "rfid_support.h"
#include "sim/model.h"
#include "sim/models/kb4n_request.h"

namespace {

using namespace rfid_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace status = sim::rfid_status;

// One call and the request it must cause. The command and payload are compared separately from the
// frame around them.
struct WireCase {
    const char *name;
    std::function<int()> send;
    std::uint8_t command;
    Bytes payload;
};

TEST_F(RfidReader, EveryCommandOnTheWire) {
    static const std::uint8_t kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    static const std::uint8_t kBlock[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const std::uint8_t kMac[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                          0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    // The select request carries just the four serial bytes; the two type bytes of the record are
    // not sent.
    const rfid_card card = {{0x04, 0x00}, {0xDE, 0xAD, 0xBE, 0xEF}};
    // Worked values: key selector 0x161 is cut to its low byte 0x61, and sector 15 is 0x0F. 1000
    // is 0x03E8, sent as E8 03 00 00, and -2 is sent in two's complement as FE FF FF FF. The value
    // operations 0, 1 and 2 become 0xC1, 0xC0 and 0xC2, so the first two are not in numeric order.
    const std::vector<WireCase> cases = {
        {"config", [] { return AL_Rfid_Config(); }, 0x52, {}},
        {"request mode 1", [] { return AL_Rfid_Request(1, nullptr); }, 0x41, {0x01}},
        {"request mode 7 is sent as 0", [] { return AL_Rfid_Request(7, nullptr); }, 0x41, {0x00}},
        {"anticollision", [] { return AL_Rfid_Anticoll(nullptr); }, 0x71, {0x00}},
        {"select", [card] { return AL_Rfid_Select(card); }, 0x43, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"auth, factory key for null",
         [] { return AL_Rfid_Auth(3, 0, nullptr); },
         0x73,
         {0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"auth with a key",
         [] { return AL_Rfid_Auth(15, 0x161, kKey); },
         0x73,
         {0x61, 0x0F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
        {"set key",
         [] { return AL_Rfid_SetKey(2, 0x60, kKey); },
         0x4C,
         {0x60, 0x02, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
        {"read block", [] { return AL_Rfid_ReadBlock(63, nullptr); }, 0x46, {0x3F}},
        {"write block",
         [] { return AL_Rfid_WriteBlock(4, kBlock); },
         0x47,
         {4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"increment, little-endian",
         [] { return AL_Rfid_Increment(4, 1000); },
         0x48,
         {0x04, 0xE8, 0x03, 0x00, 0x00}},
        {"decrement of -2", [] { return AL_Rfid_Decrement(5, -2); }, 0x49, {0x05, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"restore", [] { return AL_Rfid_Restore(6); }, 0x4A, {0x06}},
        {"transfer", [] { return AL_Rfid_Transfer(7); }, 0x4B, {0x07}},
        {"value decrement",
         [] { return AL_Rfid_Value(1, 5, 10, 6); },
         0x70,
         {0xC0, 0x05, 0x0A, 0x00, 0x00, 0x00, 0x06}},
        {"value increment",
         [] { return AL_Rfid_Value(0, 8, 0x01020304, 9); },
         0x70,
         {0xC1, 0x08, 0x04, 0x03, 0x02, 0x01, 0x09}},
        {"value restore", [] { return AL_Rfid_Value(2, 10, 0, 10); }, 0x70, {0xC2, 0x0A, 0, 0, 0, 0, 0x0A}},
        {"reset, low byte", [] { return AL_Rfid_Reset(0x1234); }, 0x4E, {0x34}},
        {"halt", [] { return AL_Rfid_Halt(); }, 0x45, {}},
        {"field off", [] { return AL_Rfid_CloseRC500(); }, 0x3F, {}},
        {"buzzer", [] { return AL_Rfid_Buzzer(); }, 0x60, {}},
        {"get mac", [] { return AL_Rfid_GetMac(nullptr); }, 0xC9, {}},
        {"set mac", [] { return AL_Rfid_SetMac(kMac); }, 0xCA, Bytes(std::begin(kMac), std::end(kMac))},
    };
    sim::RfidReaderModel &model = OpenReader();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int result = cases[i].send();
        // There is no card in the field, so card commands may well be refused with -1. Both
        // results prove that a reply came back; the subject here is the request.
        EXPECT_TRUE(result == 0 || result == -1) << result;
        const auto requests = model.ReaderRequests();
        // Each call must send exactly one request. This also shows that a direct command doesn't
        // configure the reader first, as a search does.
        ASSERT_EQ(requests.size(), i + 1);
        const sim::Kb4nRequest &r = requests.back();
        EXPECT_TRUE(r.valid) << r.fault;
        EXPECT_EQ(r.address, 0x00);
        EXPECT_EQ(r.command, cases[i].command);
        EXPECT_THAT(r.payload, ElementsAreArray(cases[i].payload));
    }
    // Byte for byte: report ID, request mark, address, command, length, BCC, end byte.
    EXPECT_THAT(model.ReaderRequests().at(0).wire, ElementsAre(0x50, 0x20, 0x00, 0x52, 0x00, 0xAD, 0x03));
    const sim::ReaderLog log = model.Log();
    // The two authentications leave no entry here, though one of them carried a key: the log holds
    // the key from the set-key command alone.
    ASSERT_EQ(log.keys.size(), 1u);
    EXPECT_EQ(log.keys[0].sector, 2);
    EXPECT_EQ(log.keys[0].key, (sim::Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_THAT(log.resets, ElementsAre(0x34));
    EXPECT_EQ(log.field_offs, 1);
    EXPECT_FALSE(log.field_on);
    EXPECT_EQ(log.beeps, 1);
    EXPECT_EQ(log.mac[0], 0xF0);
}

// A reader whose replies the test writes: status and data per command byte.
class ScriptedReader : public RfidReader {
  protected:
    // Plugs in a reader and answers it from script_. A command without an entry gets status 0 and
    // no data, so a test scripts just the replies it cares about. The returned model is for
    // injecting faults and for looking at the requests.
    sim::FunctionModel &PlugScripted() {
        reader_device_ = terminal_->Plug(sim::RfidReaderSpec());
        return terminal_->Attach<sim::FunctionModel>(
            *reader_device_, 0,
            [this](const sim::Request &r) -> std::optional<sim::Bytes> {
                const sim::Kb4nRequest decoded = sim::decode_kb4n_request(r.raw);
                // Held until the reply is built, because it points into the map and Answer may
                // replace that entry meanwhile.
                std::lock_guard<std::mutex> hold(lock_);
                const auto it = script_.find(decoded.command);
                if (it == script_.end()) {
                    return sim::kb4n_reply(0x00, 0x00);
                }
                return sim::kb4n_reply(0x5A, it->second.first, it->second.second);
            },
            [](std::span<const std::uint8_t> b) { return sim::kb4n_frame_length(b.data(), b.size()); },
            sim::FunctionModel::ReplyFn{}, sim::DeviceModel::ReportIds::Strip);
    }
    // Sets the reply for one command. It replaces the earlier one and stays in force for later
    // requests until it is set again; a reply is not used up.
    void Answer(std::uint8_t command, std::uint8_t status, Bytes data = {}) {
        std::lock_guard<std::mutex> hold(lock_);
        script_[command] = {status, std::move(data)};
    }

    // Guards script_, which the test changes through Answer and the model's reply function reads.
    std::mutex lock_;
    std::map<std::uint8_t, std::pair<std::uint8_t, Bytes>> script_;
};

// A reply shorter than the record's field fills only the bytes it carries.
TEST_F(ScriptedReader, ShortCardRepliesLeaveTheRestOfTheRecord) {
    PlugScripted();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    rfid_card card;
    // Filled with 0xEE so that a byte the library didn't write can be told from one it set to
    // zero.
    std::memset(&card, 0xEE, sizeof card);
    Answer(0x41, 0x00, {0x04});
    ASSERT_EQ(AL_Rfid_Request(0, &card), 0);
    EXPECT_THAT(card.type, ElementsAre(0x04, 0xEE));
    Answer(0x71, 0x00, {0x01, 0x02});
    ASSERT_EQ(AL_Rfid_Anticoll(&card), 0);
    EXPECT_THAT(card.serial, ElementsAre(0x01, 0x02, 0xEE, 0xEE));
}

// Replies carry no request: a reply that comes after its exchange gave up must not be taken by the
// next request as its own.
TEST_F(RfidReader, ALateReplyIsNotTheNextRequestsReply) {
    reader_device_ = terminal_->Plug(sim::RfidReaderSpec());
    sim::FunctionModel &model = terminal_->Attach<sim::FunctionModel>(
        *reader_device_, 0,
        [](const sim::Request &r) -> std::optional<sim::Bytes> {
            const sim::Kb4nRequest decoded = sim::decode_kb4n_request(r.raw);
            // The reply is filled with the block number that was asked for, which makes it
            // possible to tell from the data whose reply arrived.
            const std::uint8_t block = decoded.payload.empty() ? 0 : decoded.payload[0];
            return sim::kb4n_reply(0x00, 0x00, Bytes(16, block));
        },
        [](std::span<const std::uint8_t> b) { return sim::kb4n_frame_length(b.data(), b.size()); },
        sim::FunctionModel::ReplyFn{}, sim::DeviceModel::ReportIds::Strip);
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    Bytes block(16, 0xEE);
    // 280 ms: after the 200 ms time-out, and after the next request is written.
    model.InjectFault({sim::FaultKind::LateReply, 1, 280ms});
    // Block 4 gives up after 200 ms and block 5 is asked for at once, so the reply due at 280 ms
    // falls inside the second call's own wait.
    EXPECT_EQ(AL_Rfid_ReadBlock(4, block.data()), -2);
    EXPECT_EQ(AL_Rfid_ReadBlock(5, block.data()), 0);
    EXPECT_EQ(block, Bytes(16, 5)) << "block 4's late reply taken for block 5";
    // A third read makes sure that dropping the late reply has not left the replies one step
    // behind the requests.
    EXPECT_EQ(AL_Rfid_ReadBlock(6, block.data()), 0);
    EXPECT_EQ(block, Bytes(16, 6));
}

TEST_F(ScriptedReader, StatusByteGivesTheResultAndErrno) {
    sim::FunctionModel &model = PlugScripted();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    EXPECT_EQ(AL_Rfid_Errno(), 0);

    // The buzzer command returns no data, so its result depends on the status byte alone: any
    // value other than 0 gives -1, and AL_Rfid_Errno returns the byte unsigned, up to 255.
    Answer(0x60, 0x04);
    EXPECT_EQ(AL_Rfid_Buzzer(), -1);
    EXPECT_EQ(AL_Rfid_Errno(), 4);
    Answer(0x60, 0xFF);
    EXPECT_EQ(AL_Rfid_Buzzer(), -1);
    EXPECT_EQ(AL_Rfid_Errno(), 255);
    // Transport faults keep the status of the last reply.
    model.InjectFault({sim::FaultKind::CorruptFrame, 1, 0ms, -1});
    EXPECT_EQ(AL_Rfid_Buzzer(), -9);
    EXPECT_EQ(AL_Rfid_Errno(), 255);
    Answer(0x60, 0x00);
    EXPECT_EQ(AL_Rfid_Buzzer(), 0) << "the reply's address byte (0x5A here) is not examined";
    EXPECT_EQ(AL_Rfid_Errno(), 0);

    // Data go to the caller only on status 0, and only as many bytes as the reply carries.
    Answer(0xC9, 0x00, {0x11, 0x22, 0x33});
    // Three bytes arrive for a 16-byte buffer, so the remaining thirteen must keep their 0xEE.
    Bytes mac(16, 0xEE);
    EXPECT_EQ(AL_Rfid_GetMac(mac.data()), 0);
    EXPECT_THAT(mac, ElementsAre(0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                 0xEE, 0xEE, 0xEE));
    // The opposite case: twenty bytes arrive, and copying them as they come would write four bytes
    // past the end of mac.
    Answer(0xC9, 0x00, Bytes(20, 0x44));
    EXPECT_EQ(AL_Rfid_GetMac(mac.data()), 0);
    EXPECT_EQ(mac, Bytes(16, 0x44)) << "at most 16 bytes";
    // The reply carries a full block along with status 7, so the untouched buffer shows that the
    // status is looked at before the data are copied.
    Answer(0x46, 0x07, Bytes(16, 0x99));
    Bytes block(16, 0xEE);
    EXPECT_EQ(AL_Rfid_ReadBlock(4, block.data()), -1);
    EXPECT_EQ(block, Bytes(16, 0xEE));
    EXPECT_EQ(AL_Rfid_Errno(), 7);

    // The card record takes the two type bytes and the four serial bytes as received.
    Answer(0x41, 0x00, {0x04, 0x00, 0x77});
    // Both replies have one byte too many. The extra 0x77 and 0x05 must be dropped, or the fifth
    // serial byte would be written past the four-byte field.
    Answer(0x71, 0x00, {0x01, 0x02, 0x03, 0x04, 0x05});
    rfid_card card{};
    EXPECT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(card.type, ElementsAre(0x04, 0x00));
    EXPECT_THAT(card.serial, ElementsAre(0x01, 0x02, 0x03, 0x04));
    // The record is optional; a caller may search just to learn whether a card is there.
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), 0);

    model.InjectFault({sim::FaultKind::NoReply, 1});
    // With no reply at all the call times out, and the 0 that follows is the status of the search
    // before it, not a sign of success.
    EXPECT_EQ(AL_Rfid_Buzzer(), -2);
    EXPECT_EQ(AL_Rfid_Errno(), 0);
}

TEST_F(ScriptedReader, SearchConfiguresTheReaderOnce) {
    sim::FunctionModel &model = PlugScripted();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    // Lists the command bytes sent from request number `from` onwards. The checks below continue
    // where the last one stopped: 4, then 6, then 9.
    const auto commands = [&model](std::size_t from) {
        std::vector<std::uint8_t> out;
        const auto requests = model.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            out.push_back(sim::decode_kb4n_request(requests[i].raw).command);
        }
        return out;
    };
    // A failed configuration is tried again by the next search.
    Answer(0x52, 0x0C);
    // A refused configuration ends the search before any card command, which is why the list below
    // starts with two 0x52 in a row.
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), -1);
    EXPECT_EQ(AL_Rfid_Errno(), 0x0C);
    Answer(0x52, 0x00);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), 0);
    EXPECT_THAT(commands(0), ElementsAre(0x52, 0x52, 0x41, 0x71));
    EXPECT_EQ(AL_Rfid_Search(1, nullptr), 0);
    EXPECT_THAT(commands(4), ElementsAre(0x41, 0x71));
    // A failing step ends the search with its code.
    Answer(0x71, 0x02);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), -1);
    EXPECT_EQ(AL_Rfid_Errno(), 0x02);
    Answer(0x41, 0x01);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), -1);
    // The first search gets as far as anticollision, the second stops at the request. Together
    // they send three commands, so the next check starts at 9.
    EXPECT_THAT(commands(6), ElementsAre(0x41, 0x71, 0x41));
    // Closing and opening again while the reader stays plugged in does not configure it again.
    EXPECT_EQ(AL_Rfid_Close(), 0);
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    // Both steps were scripted to fail above and would keep failing, so they are set back to
    // status 0 before the search.
    Answer(0x41, 0x00);
    Answer(0x71, 0x00);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), 0);
    EXPECT_THAT(commands(9), ElementsAre(0x41, 0x71));
}

// A reader unplugged and plugged back in has lost its configuration: the next search configures it.
TEST_F(RfidReader, AReaderPluggedInAgainIsConfiguredAgain) {
    // A pointer and not a reference, because the second half of the test points it at the model of
    // the newly plugged reader.
    sim::RfidReaderModel *model = &OpenReader();
    model->Present(kSerial);
    ASSERT_EQ(AL_Rfid_Search(0, nullptr), 0);
    ASSERT_EQ(AL_Rfid_Search(0, nullptr), 0);
    EXPECT_EQ(model->Log().configured, 1);
    ASSERT_TRUE(terminal_->Unplug(reader_device_));
    // Opening a reader that still counts as open returns 0, so the loss must have been noticed
    // before -5 can be expected.
    ASSERT_TRUE(wait_until_not_open());
    EXPECT_EQ(AL_Rfid_Open(nullptr), -5);

    model = &PlugReader();
    model->Present(kSerial);
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    rfid_card card{};
    EXPECT_EQ(AL_Rfid_Search(0, &card), 0);
    // The new model has a request log of its own, so the list begins with the configuration sent
    // after plugging in again.
    EXPECT_THAT(Commands(*model), ElementsAre(0x52, 0x41, 0x71));
    EXPECT_THAT(card.serial, ElementsAreArray(kSerial));
}

// Closed first, then replaced: the reader plugged in is new, in a new place on the bus.
TEST_F(RfidReader, AReaderReplacedWhileClosedIsConfigured) {
    sim::RfidReaderModel *model = &OpenReader();
    model->Present(kSerial);
    ASSERT_EQ(AL_Rfid_Search(0, nullptr), 0);
    // Closed before it is unplugged, so the removal happens while no reader is open. The
    // configured state must still not carry over to the replacement, though it does survive a
    // close and reopen of the same reader.
    ASSERT_EQ(AL_Rfid_Close(), 0);
    ASSERT_TRUE(terminal_->Unplug(reader_device_));
    model = &PlugReader();
    model->Present(kSerial);
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    rfid_card card{};
    EXPECT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(Commands(*model), ElementsAre(0x52, 0x41, 0x71));
}

TEST_F(RfidReader, OpenAndNotOpen) {
    EXPECT_EQ(AL_Rfid_Buzzer(), -3);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), -3);
    EXPECT_EQ(AL_Rfid_User_Read(), -3);
    EXPECT_EQ(AL_Rfid_Open(nullptr), -5) << "nothing is plugged in";
    sim::RfidReaderModel &model = PlugReader();
    ASSERT_EQ(AL_Rfid_Open(nullptr), 0);
    // Opening an open reader succeeds and changes nothing, and so does closing a closed one below.
    EXPECT_EQ(AL_Rfid_Open(nullptr), 0);
    EXPECT_EQ(AL_Rfid_Buzzer(), 0);
    EXPECT_EQ(AL_Rfid_Close(), 0);
    EXPECT_EQ(AL_Rfid_Close(), 0);
    EXPECT_EQ(AL_Rfid_Buzzer(), -3);
    // Only the buzzer call made while the reader was open reached it; opening and closing send no
    // request.
    EXPECT_EQ(model.RequestCount(), 1u);
}

// Out-of-range block and sector numbers would otherwise reach other blocks of the card (block 67 is
// sector 0's trailer, modulo 64): they are refused before anything is sent, as are null buffers.
TEST_F(RfidReader, BadArgumentsSendNothing) {
    sim::RfidReaderModel &model = OpenReader();
    const Bytes data(16, 0x00);
    // Valid blocks are 0 to 63 and valid sectors 0 to 15. A value operation has two block numbers,
    // and each is tried out of range by itself. The null buffers in the two read cases are not the
    // reason for refusal, since a read accepts null.
    const std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"read 64", [] { return AL_Rfid_ReadBlock(64, nullptr); }},
        {"read 65", [] { return AL_Rfid_ReadBlock(65, nullptr); }},
        {"write 67", [&data] { return AL_Rfid_WriteBlock(67, data.data()); }},
        {"write null", [] { return AL_Rfid_WriteBlock(4, nullptr); }},
        {"increment 64", [] { return AL_Rfid_Increment(64, 1); }},
        {"decrement huge", [] { return AL_Rfid_Decrement(0xFFFFFFFFU, 1); }},
        {"restore 100", [] { return AL_Rfid_Restore(100); }},
        {"transfer 64", [] { return AL_Rfid_Transfer(64); }},
        {"value block 64", [] { return AL_Rfid_Value(0, 64, 1, 5); }},
        {"value transfer block 64", [] { return AL_Rfid_Value(0, 5, 1, 64); }},
        {"value operation 3", [] { return AL_Rfid_Value(3, 5, 1, 5); }},
        {"value operation -1", [] { return AL_Rfid_Value(-1, 5, 1, 5); }},
        {"auth sector 16", [] { return AL_Rfid_Auth(16, 0x60, nullptr); }},
        {"auth sector 20", [] { return AL_Rfid_Auth(20, 0x60, nullptr); }},
        {"set key sector 16", [&data] { return AL_Rfid_SetKey(16, 0x60, data.data()); }},
        {"set key null", [] { return AL_Rfid_SetKey(1, 0x60, nullptr); }},
        {"set mac null", [] { return AL_Rfid_SetMac(nullptr); }},
    };
    for (const auto &[name, send] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(send(), -6);
    }
    EXPECT_EQ(AL_Rfid_Close(), 0);
    // With the reader closed a valid call would give -3. Getting -6 again fixes the order of the
    // checks, which callers can see.
    for (const auto &[name, send] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(send(), -6) << "the argument check comes first";
    }
    EXPECT_EQ(model.RequestCount(), 0u);
}

// A fixture with one factory-fresh card in the field and the reader open.
class CardDialogue : public RfidReader {
  protected:
    void SetUp() override {
        RfidReader::SetUp();
        model_ = &OpenReader();
        card_ = model_->Present(kSerial);
    }
    // Search, select and authenticate sector `sector` with key A (null: factory key).
    int Reach(unsigned sector, const std::uint8_t *key = nullptr, int selector = 0x60) {
        rfid_card card{};
        // Mode 0 doesn't wake a halted card, so this works for a card that is idle or already
        // active. The first step that fails ends the sequence and its result is returned.
        int r = AL_Rfid_Search(0, &card);
        if (r == 0) {
            r = AL_Rfid_Select(card);
        }
        return r == 0 ? AL_Rfid_Auth(sector, selector, key) : r;
    }
    // Reads a block through the reader and returns its first four bytes as a signed little-endian
    // number. The sector must be authenticated; otherwise the failure is recorded and 0 is
    // returned.
    std::int32_t Value(unsigned block) {
        Bytes b(16);
        EXPECT_EQ(AL_Rfid_ReadBlock(block, b.data()), 0);
        // The top byte is made unsigned before the shift, because a value of 0x80 or more moved up
        // by 24 bits doesn't fit an int. The bytes B5 FF FF FF give 0xFFFFFFB5, which is -75.
        return static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                         (static_cast<unsigned>(b[3]) << 24));
    }
    // Looks at the card's memory directly, without the reader, so it needs no authentication and
    // shows what was really stored.
    sim::Block Raw(int block) {
        return model_->WithCards([block](auto &cards) { return cards.front()->raw_block(block); });
    }

    sim::RfidReaderModel *model_ = nullptr;
    std::shared_ptr<sim::MifareCard> card_;
};

TEST_F(CardDialogue, SearchSelectAuthenticateReadAndWrite) {
    rfid_card card{};
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(card.type, ElementsAre(0x04, 0x00));
    EXPECT_THAT(card.serial, ElementsAreArray(kSerial));
    EXPECT_EQ(AL_Rfid_ReadBlock(0, nullptr), -1) << "not selected yet";
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    ASSERT_EQ(AL_Rfid_Select(card), 0);
    EXPECT_EQ(AL_Rfid_ReadBlock(0, nullptr), -1) << "a read before authentication";
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotAuthenticated);
    ASSERT_EQ(AL_Rfid_Auth(0, 0x60, nullptr), 0);

    Bytes block(16);
    ASSERT_EQ(AL_Rfid_ReadBlock(0, block.data()), 0);
    // Block 0 starts with the four serial bytes, followed by a check byte that is their exclusive
    // or.
    EXPECT_THAT(Bytes(block.begin(), block.begin() + 5),
                ElementsAre(0x3A, 0x5C, 0x7E, 0x91, 0x3A ^ 0x5C ^ 0x7E ^ 0x91));
    // The bytes just read are written back unchanged, so the refusal is about the block and not
    // its contents.
    EXPECT_EQ(AL_Rfid_WriteBlock(0, block.data()), -1) << "the maker's block";
    EXPECT_EQ(AL_Rfid_Errno(), status::kAccessDenied);
    // Block 3 is the trailer of sector 0: key A in bytes 0 to 5, the access bits and one free byte
    // in 6 to 9, key B in 10 to 15.
    ASSERT_EQ(AL_Rfid_ReadBlock(3, block.data()), 0);
    EXPECT_THAT(block,
                ElementsAre(0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF))
        << "key A reads as zeros; key B is readable in the transport configuration";
    EXPECT_EQ(AL_Rfid_ReadBlock(4, block.data()), -1) << "sector 1 is not authenticated";
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotAuthenticated);

    // Moving to another sector needs a new authentication but no new search or select. Sector 1
    // covers blocks 4 to 7.
    ASSERT_EQ(AL_Rfid_Auth(1, 0x60, nullptr), 0);
    const Bytes text = {'t', 'o', 'r', 'v', 'i', ' ', 'c', 'a', 'r', 'd', 0, 1, 2, 3, 4, 0xFF};
    ASSERT_EQ(AL_Rfid_WriteBlock(6, text.data()), 0);
    ASSERT_EQ(AL_Rfid_ReadBlock(6, block.data()), 0);
    EXPECT_EQ(block, text);
    // Compared with the card's memory as well, because a read through the reader alone couldn't
    // reveal an error made alike in both directions.
    EXPECT_THAT(Raw(6), ElementsAreArray(text));

    // The wrong key sends the card back to idle: it has to be found and selected again.
    static const std::uint8_t kWrong[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(AL_Rfid_Auth(1, 0x60, kWrong), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kAuthFailed);
    EXPECT_EQ(AL_Rfid_ReadBlock(6, block.data()), -1);
    // Even the right key is refused now, since the card is no longer selected; Reach starts again
    // from the search.
    EXPECT_EQ(AL_Rfid_Auth(1, 0x60, nullptr), -1);
    ASSERT_EQ(Reach(1), 0);
    EXPECT_EQ(AL_Rfid_ReadBlock(6, block.data()), 0);

    // Halted, the card answers nothing until it is woken with mode 1.
    ASSERT_EQ(AL_Rfid_Halt(), 0);
    EXPECT_EQ(AL_Rfid_ReadBlock(6, block.data()), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    EXPECT_EQ(AL_Rfid_Search(0, &card), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    EXPECT_EQ(AL_Rfid_Search(1, &card), 0);
    // Several searches, failed ones included, have been made since the reader was opened, yet it
    // was configured once.
    EXPECT_EQ(model_->Log().configured, 1);
}

TEST_F(CardDialogue, SelectNeedsAnticollision) {
    ASSERT_EQ(AL_Rfid_Config(), 0);
    rfid_card card{};
    ASSERT_EQ(AL_Rfid_Request(0, &card), 0);
    // The serial is correct but is filled in by hand. The select must fail all the same, because
    // the reader has not run anticollision since the request.
    std::copy(kSerial.begin(), kSerial.end(), card.serial);
    EXPECT_EQ(AL_Rfid_Select(card), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    ASSERT_EQ(AL_Rfid_Request(0, &card), 0);
    ASSERT_EQ(AL_Rfid_Anticoll(&card), 0);
    rfid_card other = card;
    // Anticollision has now been done, so the changed first byte is the one thing left to refuse,
    // and the status is a serial mismatch and no longer a missing card.
    other.serial[0] ^= 0xFF;
    EXPECT_EQ(AL_Rfid_Select(other), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kSerialMismatch);
}

TEST_F(CardDialogue, ValueBlocks) {
    ASSERT_EQ(Reach(1), 0);
    // The value is 100 and the address byte 5. The address plays no part in the arithmetic but is
    // stored with the value.
    const sim::Block value = sim::ValueBlock(100, 5);
    ASSERT_EQ(AL_Rfid_WriteBlock(5, value.data()), 0);
    EXPECT_EQ(Value(5), 100);

    // Increment goes to the transfer buffer; the block changes with the transfer only.
    ASSERT_EQ(AL_Rfid_Increment(5, 25), 0);
    EXPECT_EQ(Value(5), 100);
    ASSERT_EQ(AL_Rfid_Transfer(5), 0);
    EXPECT_EQ(Value(5), 125);
    EXPECT_THAT(Raw(5), ElementsAreArray(sim::ValueBlock(125, 5)));
    // The transfer above used up the buffer; another increment, decrement or restore has to fill
    // it first.
    EXPECT_EQ(AL_Rfid_Transfer(5), -1) << "the transfer buffer is spent";

    // Restore then transfer copies a value block to another block.
    ASSERT_EQ(AL_Rfid_Restore(5), 0);
    ASSERT_EQ(AL_Rfid_Transfer(6), 0);
    EXPECT_EQ(Value(6), 125);
    EXPECT_THAT(Raw(6), ElementsAreArray(sim::ValueBlock(125, 5)))
        << "the address byte travels with the value";

    // The card computes in 32 bits and does not stop at zero.
    ASSERT_EQ(AL_Rfid_Decrement(6, 200), 0);
    ASSERT_EQ(AL_Rfid_Transfer(6), 0);
    EXPECT_EQ(Value(6), -75);
    // One call does the operation and the transfer. Block 5 holds 125, so 100 goes to block 4. The
    // next call adds 1000 to block 4 in place, giving 1100, and the last copies -75 from block 6
    // to block 5.
    ASSERT_EQ(AL_Rfid_Value(1, 5, 25, 4), 0);
    EXPECT_EQ(Value(4), 100);
    ASSERT_EQ(AL_Rfid_Value(0, 4, 1000, 4), 0);
    EXPECT_EQ(Value(4), 1100);
    ASSERT_EQ(AL_Rfid_Value(2, 6, 0, 5), 0);
    EXPECT_EQ(Value(5), -75);

    // A block that is not in value format refuses value operations.
    const Bytes plain(16, 0x42);
    ASSERT_EQ(AL_Rfid_WriteBlock(4, plain.data()), 0);
    EXPECT_EQ(AL_Rfid_Increment(4, 1), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotValueBlock);
    // Block 7 isn't a value block either, but the access conditions are tested first, so the
    // status is different.
    EXPECT_EQ(AL_Rfid_Increment(7, 1), -1) << "the trailer";
    EXPECT_EQ(AL_Rfid_Errno(), status::kAccessDenied);
}

// Sector 2 gets keys of its own and the access conditions of a purse: block 8 read with A or B,
// written and recharged with key B only, spent with either; block 9 read-only; the trailer changed
// with key B only.
TEST_F(CardDialogue, ACardWithChangedKeys) {
    static const sim::Key kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    static const sim::Key kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    ASSERT_EQ(Reach(2), 0);
    const sim::Block purse = sim::ValueBlock(500, 8);
    // The purse is written while the factory key still applies. Once the trailer is in place, key
    // A can't write block 8 any more.
    ASSERT_EQ(AL_Rfid_WriteBlock(8, purse.data()), 0);
    // The four numbers are the access conditions of blocks 8, 9, 10 and the trailer, each made of
    // three bits: 6 is 110 for the purse, 2 is 010 for read-only, 0 is open access, and 3 is 011
    // for a trailer that key B changes.
    const sim::Block trailer = sim::Trailer(kKeyA, {6, 2, 0, 3}, kKeyB);
    ASSERT_EQ(AL_Rfid_WriteBlock(11, trailer.data()), 0);
    EXPECT_THAT(Raw(11), ElementsAreArray(trailer));

    EXPECT_EQ(Reach(2), -1) << "the factory key no longer opens sector 2";
    EXPECT_EQ(AL_Rfid_Errno(), status::kAuthFailed);
    EXPECT_EQ(Reach(1), 0) << "other sectors keep theirs";

    ASSERT_EQ(Reach(2, kKeyA.data()), 0);
    EXPECT_EQ(Value(8), 500);
    // Takes 120 from 500 and stores the result in the same block, leaving 380. Key A may both
    // decrement and transfer here.
    EXPECT_EQ(AL_Rfid_Value(1, 8, 120, 8), 0) << "spent with key A";
    EXPECT_EQ(Value(8), 380);
    EXPECT_EQ(AL_Rfid_Increment(8, 1), -1) << "recharged with key B only";
    EXPECT_EQ(AL_Rfid_Errno(), status::kAccessDenied);
    EXPECT_EQ(AL_Rfid_WriteBlock(8, purse.data()), -1);
    EXPECT_EQ(AL_Rfid_WriteBlock(11, sim::Trailer(sim::kFactoryKey, {0, 0, 0, 1}, sim::kFactoryKey).data()),
              -1);
    Bytes shown(16);
    // Key A may read the trailer, but both keys come back as zeros and the access bytes are what
    // remains visible.
    ASSERT_EQ(AL_Rfid_ReadBlock(11, shown.data()), 0);
    EXPECT_THAT(shown,
                ElementsAre(0, 0, 0, 0, 0, 0, trailer[6], trailer[7], trailer[8], 0x69, 0, 0, 0, 0, 0, 0))
        << "key B is no longer readable";

    // Selector 0x61 authenticates with key B, which may recharge: 380 plus 20 makes 400 after the
    // transfer.
    ASSERT_EQ(Reach(2, kKeyB.data(), 0x61), 0);
    EXPECT_EQ(AL_Rfid_Increment(8, 20), 0);
    EXPECT_EQ(AL_Rfid_Transfer(8), 0);
    EXPECT_EQ(Value(8), 400);
    EXPECT_EQ(AL_Rfid_WriteBlock(9, Bytes(16, 0x5A).data()), -1) << "block 9 is read-only";
    // Key B may write the purse, the trailer's keys and bits.
    const sim::Block back = sim::Trailer(sim::kFactoryKey, {0, 0, 0, 1}, sim::kFactoryKey);
    // Replaces both keys and the access conditions in one write, so the factory key opens the
    // sector again from the next authentication on.
    ASSERT_EQ(AL_Rfid_WriteBlock(11, back.data()), 0);
    EXPECT_EQ(Reach(2), 0) << "the factory key again";
}

TEST_F(CardDialogue, NoCardAndTwoCards) {
    model_->RemoveAll();
    rfid_card card{};
    EXPECT_EQ(AL_Rfid_Search(0, &card), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);

    constexpr std::array<std::uint8_t, 4> kOther = {0x10, 0x20, 0x30, 0x40};
    model_->Present(kSerial);
    model_->Present(kOther);
    // Unlike the issuing commands, which refuse two cards with a collision, a search succeeds and
    // settles on one of them.
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(card.serial, ElementsAreArray(kSerial)) << "the reader resolves the collision to one card";
    ASSERT_EQ(AL_Rfid_Select(card), 0);
    // Halting the first card takes it out of mode 0 searches, which is how a caller can work
    // through several cards one after another.
    ASSERT_EQ(AL_Rfid_Halt(), 0);
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    EXPECT_THAT(card.serial, ElementsAreArray(kOther)) << "the halted card keeps still";
    ASSERT_EQ(AL_Rfid_Select(card), 0);
    ASSERT_EQ(AL_Rfid_Auth(0, 0x60, nullptr), 0);
    Bytes block(16);
    ASSERT_EQ(AL_Rfid_ReadBlock(0, block.data()), 0);
    // Block 0 begins with the serial, so this shows which of the two cards is answering.
    EXPECT_THAT(Bytes(block.begin(), block.begin() + 4), ElementsAreArray(kOther));
}

TEST_F(CardDialogue, FieldOffAndReset) {
    ASSERT_EQ(Reach(1), 0);
    // After a reset the card has lost its selection and authentication, but the reader needs no
    // new configuration: the Reach that follows succeeds without one.
    ASSERT_EQ(AL_Rfid_Reset(5), 0);
    EXPECT_EQ(AL_Rfid_ReadBlock(4, nullptr), -1) << "the card lost power";
    ASSERT_EQ(Reach(1), 0);
    ASSERT_EQ(AL_Rfid_CloseRC500(), 0);
    EXPECT_EQ(AL_Rfid_Search(0, nullptr), -1) << "the field is off";
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    // The search above didn't turn the field back on, since the reader already counts as
    // configured. It takes an explicit configuration to do that.
    ASSERT_EQ(AL_Rfid_Config(), 0);
    EXPECT_EQ(Reach(1), 0);
    const sim::ReaderLog log = model_->Log();
    // One configuration came from the first search and one from the direct call.
    EXPECT_EQ(log.configured, 2);
    EXPECT_TRUE(log.field_on);
    EXPECT_THAT(log.resets, ElementsAre(5));
}

TEST_F(CardDialogue, ReplyWaitIs200Milliseconds) {
    ASSERT_EQ(AL_Rfid_Config(), 0);
    // The two delays lie well to either side of the 200 ms wait, by 100 ms below and 200 ms above,
    // so small scheduling delays don't change the outcome.
    model_->InjectFault({sim::FaultKind::LateReply, 1, 100ms});
    EXPECT_EQ(AL_Rfid_Buzzer(), 0) << "a reply within the wait";
    model_->InjectFault({sim::FaultKind::LateReply, 1, 400ms});
    EXPECT_EQ(AL_Rfid_Buzzer(), -2) << "a reply after the wait";
}

}  // namespace
