/*
 * Plays a contactless card reader and the memory cards in its field, byte for byte as a host would
 * meet them. A framed request comes in through Reply, which decodes it and passes it under lock_
 * to Answer; that either moves the cards through their dialogue or hands an enciphered record
 * command to Issue. A card has to be requested, anticollided, selected and authenticated in that
 * order before its blocks can be touched, and each card keeps its own state and enforces the
 * access bits stored in its sector trailers. The log, the cards and the deciphered payloads are
 * shared with the tests, so they are read and changed under lock_. A preset at the end plugs in a
 * reader with cards already filled.
 */
#include "rfid_reader.h"

#include <algorithm>
#include <stdexcept>

#include "customer_display.h"
#include "kb4n_key.h"
#include "sim/catalog.h"
#include "sim/terminal.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

namespace sim {
namespace {

// 16 sectors of 4 blocks; the range checks on block and sector numbers in Answer keep every index
// into a card's blocks below these.
constexpr int kBlocks = 64;
constexpr int kSectors = 16;

// The last block of each sector, so 3, 7, 11 up to 63, holds the keys and access bits instead of
// data.
bool is_trailer(int block) {
    return block % 4 == 3;
}

int sector_of(int block) {
    return block / 4;
}

// Block number of a sector's trailer as an array index: sector 1 gives 7, sector 15 gives 63.
std::size_t trailer_index(int sector) {
    return static_cast<std::size_t>(sector) * 4 + 3;
}

// Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted as an int
// would run into the sign bit.
std::int32_t get_le32(const std::uint8_t *p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

void put_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A value block: value, its inverse, value, then the address byte and its inverse twice.
std::optional<std::pair<std::int32_t, std::uint8_t>> parse_value(const Block &b) {
    // Byte i must be the inverse of byte i + 4 and equal byte i + 8. The cast matters because ~
    // works on an int: ~0x64 is 0xFFFFFF9B there, and only its low byte 0x9B can match the stored
    // one.
    for (std::size_t i = 0; i < 4; ++i) {
        if (b[i] != static_cast<std::uint8_t>(~b[i + 4]) || b[i] != b[i + 8]) {
            return std::nullopt;
        }
    }
    if (b[12] != b[14] || b[13] != b[15] || b[12] != static_cast<std::uint8_t>(~b[13])) {
        return std::nullopt;
    }
    // Gives the value together with its address byte, because transfer writes the address along
    // with the new value.
    return std::make_pair(get_le32(b.data()), b[12]);
}

// Rights of a key: bit 0 key A, bit 1 key B.
constexpr int kA = 1;
constexpr int kB = 2;
constexpr int kAB = 3;

// Data blocks by access condition (C1 C2 C3 as a number): read, write, increment,
// decrement/transfer/restore.
constexpr int kDataRights[8][4] = {
    {kAB, kAB, kAB, kAB},  // 000 transport configuration
    {kAB, 0, 0, kAB},      // 001 value block, decrement only
    {kAB, 0, 0, 0},        // 010 read only
    {kB, kB, 0, 0},        // 011
    {kAB, kB, 0, 0},       // 100
    {kB, 0, 0, 0},         // 101
    {kAB, kB, kB, kAB},    // 110 value block, recharge with key B
    {0, 0, 0, 0},          // 111 blocked
};

// Trailers by access condition: write key A, read access bits, write access bits, read key B,
// write key B. Key A is never readable.
constexpr int kTrailerRights[8][5] = {
    {kA, kA, 0, kA, kA},   // 000
    {kA, kA, kA, kA, kA},  // 001 transport configuration
    {0, kA, 0, kA, 0},     // 010
    {kB, kAB, kB, 0, kB},  // 011
    {kB, kAB, 0, 0, kB},   // 100
    {0, kAB, kB, 0, 0},    // 101
    {0, kAB, 0, 0, 0},     // 110
    {0, kAB, 0, 0, 0},     // 111
};

}  // namespace

// Lays out what parse_value accepts. ValueBlock(100, 5) gives 64 00 00 00, 9B FF FF FF, 64 00 00
// 00, then 05 FA 05 FA.
Block ValueBlock(std::int32_t value, std::uint8_t address) {
    Block b{};
    const auto v = static_cast<std::uint32_t>(value);
    put_le32(b.data(), v);
    put_le32(b.data() + 4, ~v);
    put_le32(b.data() + 8, v);
    b[12] = address;
    b[13] = static_cast<std::uint8_t>(~address);
    b[14] = address;
    b[15] = static_cast<std::uint8_t>(~address);
    return b;
}

// Builds a sector trailer: key A in bytes 0 to 5, access bits in 6 to 8, the user byte in 9 and
// key B in 10 to 15. conditions[i] is the three-bit number C1 C2 C3 for block i of the sector,
// with index 3 for the trailer itself.
Block Trailer(const Key &key_a, const std::array<int, 4> &conditions, const Key &key_b,
              std::uint8_t user_byte) {
    unsigned c1 = 0;
    unsigned c2 = 0;
    unsigned c3 = 0;
    // Turns the conditions on their side: c1, c2 and c3 each gather one bit per block, block i at
    // bit i. For {0, 0, 0, 1} c1 and c2 stay 0 and c3 becomes 8.
    for (unsigned i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned>(conditions[i]);
        c1 |= ((c >> 2) & 1U) << i;
        c2 |= ((c >> 1) & 1U) << i;
        c3 |= (c & 1U) << i;
    }
    Block b{};
    std::copy(key_a.begin(), key_a.end(), b.begin());
    // Each four-bit group is stored once plain and once inverted so that condition() can check it.
    // With c1 = 0, c2 = 0 and c3 = 8 the three bytes come out as FF 07 80.
    b[6] = static_cast<std::uint8_t>(((~c2 & 0xFU) << 4) | (~c1 & 0xFU));
    b[7] = static_cast<std::uint8_t>((c1 << 4) | (~c3 & 0xFU));
    b[8] = static_cast<std::uint8_t>((c3 << 4) | c2);
    b[9] = user_byte;
    std::copy(key_b.begin(), key_b.end(), b.begin() + 10);
    return b;
}

// A new card is in its delivery state: block 0 carries the maker's data and each sector the
// factory key as both key A and key B.
MifareCard::MifareCard(std::array<std::uint8_t, 4> serial, std::array<std::uint8_t, 2> type)
    : serial_(serial), type_(type) {
    Block &maker = blocks_[0];
    std::copy(serial.begin(), serial.end(), maker.begin());
    // Check byte over the serial number: for 3A 5C 7E 91 the exclusive or is 89.
    maker[4] = static_cast<std::uint8_t>(serial[0] ^ serial[1] ^ serial[2] ^ serial[3]);
    maker[5] = 0x08;  // SAK of a 1K card
    maker[6] = type[0];
    maker[7] = type[1];
    for (int s = 0; s < kSectors; ++s) {
        // Data blocks get condition 000 and the trailer 001. Under 001 key A can read key B, so a
        // login with key B succeeds on a fresh card but gives no rights until the trailer is
        // rewritten.
        blocks_[trailer_index(s)] = Trailer(kFactoryKey, {0, 0, 0, 1}, kFactoryKey);
    }
}

bool MifareCard::request(bool wake_halted) {
    // The reader's request starts every card in the field over, except a halted one unless it is
    // woken (mode 1).
    if (state_ == CardState::Halted && !wake_halted) {
        return false;
    }
    // A request also drops a card out of a dialogue already under way. Clearing anticollided_
    // forces a new anticollision before select, and clearing the sector and the buffer keeps old
    // rights and unsaved values from outliving the dialogue.
    state_ = CardState::Ready;
    anticollided_ = false;
    auth_sector_ = -1;
    transfer_buffer_.reset();
    return true;
}

// Takes effect only after request and anticollision. A card hearing another serial number goes to
// Idle and stays out of the dialogue until the next request.
std::uint8_t MifareCard::select(const std::array<std::uint8_t, 4> &serial) {
    if (state_ != CardState::Ready || !anticollided_) {
        return rfid_status::kNoCard;
    }
    if (serial != serial_) {
        state_ = CardState::Idle;
        return rfid_status::kSerialMismatch;
    }
    state_ = CardState::Active;
    return rfid_status::kOk;
}

// Reads the three-bit condition of one block of a sector (index 0 to 3, where 3 is the trailer),
// or nothing when the stored bits contradict their inverted copies.
std::optional<int> MifareCard::condition(int sector, int index) const {
    const Block &t = blocks_[trailer_index(sector)];
    const unsigned c1 = t[7] >> 4;
    const unsigned c2 = t[8] & 0xFU;
    const unsigned c3 = t[8] >> 4;
    // A nibble and its inverse must give 0xF under exclusive or. FF 07 80 passes: c1 0 with F, c2
    // 0 with F, c3 8 with 7.
    if ((c1 ^ (t[6] & 0xFU)) != 0xFU || (c2 ^ (t[6] >> 4)) != 0xFU || (c3 ^ (t[7] & 0xFU)) != 0xFU) {
        return std::nullopt;
    }
    const auto i = static_cast<unsigned>(index);
    // Puts the block's bits back together as C1 C2 C3; for FF 07 80 index 3 gives 1 and the others
    // give 0.
    return static_cast<int>((((c1 >> i) & 1U) << 2) | (((c2 >> i) & 1U) << 1) | ((c3 >> i) & 1U));
}

// False also when the access bits do not check out, so callers test condition() themselves before
// relying on the answer.
bool MifareCard::key_b_readable(int sector) const {
    const auto c = condition(sector, 3);
    return c && (kTrailerRights[*c][3] & kA) != 0;
}

// Compares the key with the trailer's stored bytes. An already authenticated card may authenticate
// again, which is how a host moves to another sector; only one sector is open at a time.
std::uint8_t MifareCard::authenticate(bool key_b, int sector, const Key &key) {
    if (state_ != CardState::Active && state_ != CardState::Authenticated) {
        return rfid_status::kNoCard;
    }
    const Block &t = blocks_[trailer_index(sector)];
    // Key A starts at byte 0 of the trailer and key B at byte 10.
    if (!std::equal(key.begin(), key.end(), t.begin() + (key_b ? 10 : 0))) {
        // A failed authentication ends the card's dialogue: it has to be found and selected again.
        state_ = CardState::Idle;
        auth_sector_ = -1;
        return rfid_status::kAuthFailed;
    }
    state_ = CardState::Authenticated;
    auth_sector_ = sector;
    auth_key_b_ = key_b;
    // A value computed before this login is dropped, so it cannot be transferred into the newly
    // opened sector.
    transfer_buffer_.reset();
    return rfid_status::kOk;
}

// Common first check of every block operation. An active card without a login, or with one for a
// different sector, gives kNotAuthenticated; a card that is not selected gives kNoCard.
std::uint8_t MifareCard::ready_for(int block) const {
    if (state_ != CardState::Authenticated) {
        return state_ == CardState::Active ? rfid_status::kNotAuthenticated : rfid_status::kNoCard;
    }
    return sector_of(block) == auth_sector_ ? rfid_status::kOk : rfid_status::kNotAuthenticated;
}

// Rights on data blocks only; read and write judge trailers themselves with kTrailerRights. The
// number of the Right is the column in kDataRights.
bool MifareCard::allowed(int block, Right right) const {
    const int sector = sector_of(block);
    const auto c = condition(sector, block % 4);
    // Access bits that contradict themselves deny everything in the sector.
    if (!c) {
        return false;
    }
    // Where key B can be read it is data, and authenticating with it grants nothing.
    if (auth_key_b_ && key_b_readable(sector)) {
        return false;
    }
    const int key = auth_key_b_ ? kB : kA;
    return (kDataRights[*c][static_cast<int>(right)] & key) != 0;
}

// *out is written only when the result is kOk.
std::uint8_t MifareCard::read(int block, Block *out) const {
    if (const std::uint8_t s = ready_for(block); s != rfid_status::kOk) {
        return s;
    }
    const Block &stored = blocks_[static_cast<std::size_t>(block)];
    if (!is_trailer(block)) {
        if (!allowed(block, Right::Read)) {
            return rfid_status::kAccessDenied;
        }
        *out = stored;
        return rfid_status::kOk;
    }
    const int sector = sector_of(block);
    const auto c = condition(sector, 3);
    if (!c || (auth_key_b_ && key_b_readable(sector))) {
        return rfid_status::kAccessDenied;
    }
    const int key = auth_key_b_ ? kB : kA;
    Block shown{};  // key A always reads as zeros
    // Access bits and user byte must be readable by this key, otherwise the whole trailer is
    // refused.
    if ((kTrailerRights[*c][1] & key) == 0) {
        return rfid_status::kAccessDenied;
    }
    std::copy(stored.begin() + 6, stored.begin() + 10, shown.begin() + 6);
    // Key B stays zero in the answer when it may not be read. On a factory trailer read with key A
    // the host gets six zeros, FF 07 80, the user byte and then key B.
    if ((kTrailerRights[*c][3] & key) != 0) {
        std::copy(stored.begin() + 10, stored.end(), shown.begin() + 10);
    }
    *out = shown;
    return rfid_status::kOk;
}

// Data blocks are replaced whole, trailers part by part. The rights come from the access bits as
// they stood before the write, so new bits count from the next operation on.
std::uint8_t MifareCard::write(int block, const Block &data) {
    if (const std::uint8_t s = ready_for(block); s != rfid_status::kOk) {
        return s;
    }
    Block &stored = blocks_[static_cast<std::size_t>(block)];
    if (block == 0) {
        return rfid_status::kAccessDenied;  // the maker's block is written once, at the factory
    }
    if (!is_trailer(block)) {
        if (!allowed(block, Right::Write)) {
            return rfid_status::kAccessDenied;
        }
        stored = data;
        return rfid_status::kOk;
    }
    const int sector = sector_of(block);
    const auto c = condition(sector, 3);
    if (!c || (auth_key_b_ && key_b_readable(sector))) {
        return rfid_status::kAccessDenied;
    }
    const int key = auth_key_b_ ? kB : kA;
    const bool key_a = (kTrailerRights[*c][0] & key) != 0;
    const bool bits = (kTrailerRights[*c][2] & key) != 0;
    const bool key_b = (kTrailerRights[*c][4] & key) != 0;
    // Refused only when no part may change. With at least one right the answer is kOk even though
    // other parts keep their old bytes: condition 000 with key A replaces both keys and leaves the
    // access bits.
    if (!key_a && !bits && !key_b) {
        return rfid_status::kAccessDenied;
    }
    // Only the parts the conditions let this key change are written; access bits that do not
    // check out block the sector for good, as on the card.
    if (key_a) {
        std::copy(data.begin(), data.begin() + 6, stored.begin());
    }
    if (bits) {
        std::copy(data.begin() + 6, data.begin() + 10, stored.begin() + 6);
    }
    if (key_b) {
        std::copy(data.begin() + 10, data.end(), stored.begin() + 10);
    }
    return rfid_status::kOk;
}

// First half of a value operation: the result goes into transfer_buffer_ and the block itself
// stays as it was until transfer stores it. Restore ignores the operand and loads the value
// unchanged.
std::uint8_t MifareCard::value(ValueOp op, int block, std::int32_t operand) {
    if (const std::uint8_t s = ready_for(block); s != rfid_status::kOk) {
        return s;
    }
    if (is_trailer(block) || block == 0) {
        return rfid_status::kAccessDenied;
    }
    // Decrement and restore share one right, as transfer does too, so only increment needs a right
    // of its own.
    if (!allowed(block, op == ValueOp::Increment ? Right::Increment : Right::Decrement)) {
        return rfid_status::kAccessDenied;
    }
    const auto parsed = parse_value(blocks_[static_cast<std::size_t>(block)]);
    if (!parsed) {
        return rfid_status::kNotValueBlock;
    }
    // The card computes in 32 bits and checks no bounds: a decrement below zero gives a negative value.
    const auto v = static_cast<std::uint32_t>(parsed->first);
    // Unsigned arithmetic wraps where signed overflow would be undefined: 2147483647 plus 1
    // becomes -2147483648.
    const auto d = static_cast<std::uint32_t>(operand);
    std::uint32_t result = v;
    if (op == ValueOp::Increment) {
        result = v + d;
    } else if (op == ValueOp::Decrement) {
        result = v - d;
    }
    transfer_buffer_ = static_cast<std::int32_t>(result);
    // The address byte travels with the value: restoring block 5 with address 5 and transferring
    // to block 6 leaves a 5 in block 6.
    transfer_address_ = parsed->second;
    return rfid_status::kOk;
}

// Second half of a value operation, needing a preceding value() in the same login. The target may
// be another data block of the sector and need not hold a value already.
std::uint8_t MifareCard::transfer(int block) {
    if (const std::uint8_t s = ready_for(block); s != rfid_status::kOk) {
        return s;
    }
    if (!transfer_buffer_) {
        return rfid_status::kBadRequest;
    }
    if (is_trailer(block) || block == 0 || !allowed(block, Right::Decrement)) {
        return rfid_status::kAccessDenied;
    }
    blocks_[static_cast<std::size_t>(block)] = ValueBlock(*transfer_buffer_, transfer_address_);
    // One computed value can be stored once; a second transfer without a new value() gets
    // kBadRequest. A refused transfer leaves the buffer in place.
    transfer_buffer_.reset();
    return rfid_status::kOk;
}

// Needs a selected card. Afterwards the card answers only a request that wakes halted cards.
std::uint8_t MifareCard::halt() {
    if (state_ != CardState::Active && state_ != CardState::Authenticated) {
        return rfid_status::kNoCard;
    }
    state_ = CardState::Halted;
    auth_sector_ = -1;
    transfer_buffer_.reset();
    return rfid_status::kOk;
}

UsbDeviceSpec RfidReaderSpec(std::string serial) {
    return HidDeviceSpec(kRfidVendorId, kRfidProductId, "RFID Reader", "Torvi", std::move(serial));
}

namespace {

// The source array must not be longer than 16 bytes, because std::copy does not check the room in
// key.
std::array<std::uint8_t, 16> build_frame_key() {
    std::array<std::uint8_t, 16> key{};
    std::copy(std::begin(kKb4nFrameKey), std::end(kKb4nFrameKey), key.begin());
    return key;
}

// Command bytes of a request. Those listed in is_issuing carry enciphered payloads; the others are
// plain.
enum : std::uint8_t {
    kCloseRc500 = 0x3F,
    kRequestCmd = 0x41,
    kSelect = 0x43,
    kHalt = 0x45,
    kRead = 0x46,
    kWrite = 0x47,
    kIncrement = 0x48,
    kDecrement = 0x49,
    kRestore = 0x4A,
    kTransfer = 0x4B,
    kSetKey = 0x4C,
    kReset = 0x4E,
    kConfig = 0x52,
    kBuzzer = 0x60,
    kValue = 0x70,
    kAnticoll = 0x71,
    kAuth = 0x73,
    kGetMac = 0xC9,
    kSetMac = 0xCA,
    kBossRead = 0xA2,
    kManagerPublish = 0xA5,
    kManagerRead = 0xA6,
    kUserPublish = 0xA7,
    kUserRead = 0xAA,
    kUserReturn = 0xE0,
};

// Decides whether Answer hands a request to Issue. A new enciphered command has to be listed here
// too, or its payload would be read as plain bytes.
bool is_issuing(std::uint8_t command) {
    switch (command) {
        case kBossRead:
        case kManagerPublish:
        case kManagerRead:
        case kUserPublish:
        case kUserRead:
        case kUserReturn:
            return true;
        default:
            return false;
    }
}

}  // namespace

RfidReaderModel::RfidReaderModel() : RfidReaderModel(build_frame_key()) {}

RfidReaderModel::RfidReaderModel(const std::array<std::uint8_t, 16> &frame_key)
    : DeviceModel(ReportIds::Strip), frame_key_(frame_key) {}

// The model has to be stopped while this object is still whole, since Reply works on the cards,
// the log and the lock.
RfidReaderModel::~RfidReaderModel() {
    Stop();
}

// Cards are kept in the order they were presented, and that order decides which one answers first.
// The caller shares the card with the reader.
std::shared_ptr<MifareCard> RfidReaderModel::Present(std::array<std::uint8_t, 4> serial) {
    auto card = std::make_shared<MifareCard>(serial);
    std::lock_guard<std::mutex> hold(lock_);
    cards_.push_back(card);
    return card;
}

// The card must not be null. It is powered off even if it is not in the field, in which case
// nothing is erased.
void RfidReaderModel::Remove(const std::shared_ptr<MifareCard> &card) {
    std::lock_guard<std::mutex> hold(lock_);
    card->power_off();
    cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
}

void RfidReaderModel::RemoveAll() {
    std::lock_guard<std::mutex> hold(lock_);
    cards_.clear();
}

ReaderLog RfidReaderModel::Log() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

// Decodes the recorded raw requests afresh; malformed ones stay in the list with valid unset, so
// positions match those of Requests().
std::vector<Kb4nRequest> RfidReaderModel::ReaderRequests() const {
    std::vector<Kb4nRequest> out;
    for (const Request &r : Requests()) {
        out.push_back(decode_kb4n_request(r.raw));
    }
    return out;
}

// One entry for each issuing request whose length was whole cipher blocks, including those refused
// afterwards for their content.
std::vector<std::vector<std::uint8_t>> RfidReaderModel::DecipheredPayloads() const {
    std::lock_guard<std::mutex> hold(lock_);
    return deciphered_;
}

// Counts issuing requests that were not whole cipher blocks and those that did not have the form
// of their command once deciphered.
int RfidReaderModel::CorruptEnciphered() const {
    std::lock_guard<std::mutex> hold(lock_);
    return corrupt_enciphered_;
}

// Sets a minimum length for enciphered reply data, rounded down to whole cipher blocks and capped:
// 100 becomes 96, 300 becomes 240. Anything below 8 turns the padding off.
void RfidReaderModel::PadEncipheredReplies(std::size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    pad_replies_to_ = std::min<std::size_t>(bytes / 8 * 8, 240);
}

long RfidReaderModel::FrameLength(std::span<const std::uint8_t> buffered) {
    return kb4n_frame_length(buffered.data(), buffered.size());
}

std::optional<Bytes> RfidReaderModel::Reply(const Request &request) {
    const Kb4nRequest decoded = decode_kb4n_request(request.raw);
    if (!decoded.valid) {
        return kb4n_reply(0x00, rfid_status::kBadRequest);
    }
    // The lock is held for the whole of Answer and Issue. Neither may call Log, Present or another
    // method that takes lock_, because a std::mutex locked twice by one thread deadlocks.
    std::lock_guard<std::mutex> hold(lock_);
    return Answer(decoded);
}

std::optional<Bytes> RfidReaderModel::Refusal(const Request &) {
    return kb4n_reply(0x00, rfid_status::kBadRequest);
}

int RfidReaderModel::ReplyReportId(const Request &, const Bytes &reply) {
    return short_report_id(reply.size());
}

// The card in dialogue with the host, or null. The pointer is owned by cards_ and should be used
// only while lock_ is held.
MifareCard *RfidReaderModel::Selected() {
    for (auto &card : cards_) {
        if (card->state() == CardState::Active || card->state() == CardState::Authenticated) {
            return card.get();
        }
    }
    return nullptr;
}

// Two-key triple DES, each 8-byte block on its own with no chaining. The first key half serves for
// the outer steps and the second for the middle one.
Bytes RfidReaderModel::Encipher(const std::vector<std::uint8_t> &plain) const {
    std::vector<std::uint8_t> padded = plain;
    // Zeros fill the last block: 12 bytes become 16, 24 stay 24, and empty input stays empty.
    padded.resize((plain.size() + 7) / 8 * 8, 0x00);
    DES_cblock k1;
    DES_cblock k2;
    std::copy(frame_key_.begin(), frame_key_.begin() + 8, k1);
    std::copy(frame_key_.begin() + 8, frame_key_.end(), k2);
    DES_key_schedule ks1;
    DES_key_schedule ks2;
    // The unchecked call takes the eight bytes as they are, whatever their parity bits.
    DES_set_key_unchecked(&k1, &ks1);
    DES_set_key_unchecked(&k2, &ks2);
    Bytes out(padded.size());
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        DES_cblock in;
        DES_cblock result;
        std::copy(padded.begin() + static_cast<long>(i), padded.begin() + static_cast<long>(i) + 8, in);
        DES_ecb3_encrypt(&in, &result, &ks1, &ks2, &ks1, DES_ENCRYPT);
        std::copy(result, result + 8, out.begin() + static_cast<long>(i));
    }
    return out;
}

// Inverse of Encipher, except that the zero padding stays in the result. Issue makes sure of whole
// blocks first; the bytes of a trailing partial block would come out as zeros.
std::vector<std::uint8_t> RfidReaderModel::Decipher(const std::vector<std::uint8_t> &enciphered) const {
    DES_cblock k1;
    DES_cblock k2;
    std::copy(frame_key_.begin(), frame_key_.begin() + 8, k1);
    std::copy(frame_key_.begin() + 8, frame_key_.end(), k2);
    DES_key_schedule ks1;
    DES_key_schedule ks2;
    DES_set_key_unchecked(&k1, &ks1);
    DES_set_key_unchecked(&k2, &ks2);
    std::vector<std::uint8_t> out(enciphered.size());
    for (std::size_t i = 0; i + 8 <= enciphered.size(); i += 8) {
        DES_cblock in;
        DES_cblock result;
        std::copy(enciphered.begin() + static_cast<long>(i), enciphered.begin() + static_cast<long>(i) + 8,
                  in);
        DES_ecb3_encrypt(&in, &result, &ks1, &ks2, &ks1, DES_DECRYPT);
        std::copy(result, result + 8, out.begin() + static_cast<long>(i));
    }
    return out;
}

// Checks go from general to specific: address, enciphered commands, commands that need no card,
// reader state, card dialogue, and last the block commands. The order decides which status a
// request with several faults gets. The caller holds lock_.
Bytes RfidReaderModel::Answer(const Kb4nRequest &request) {
    using namespace rfid_status;
    const auto reply = [](std::uint8_t status, const std::vector<std::uint8_t> &data = {}) {
        return kb4n_reply(0x00, status, data);
    };
    if (request.address != 0x00) {
        return reply(kBadRequest);
    }
    if (is_issuing(request.command)) {
        return Issue(request);
    }
    const std::vector<std::uint8_t> &p = request.payload;
    const auto sized = [&p](std::size_t n) { return p.size() == n; };
    // These commands are answered even before configuration and with the field off, so they come
    // ahead of both checks.
    switch (request.command) {
        case kConfig:
            if (!sized(0)) {
                return reply(kBadRequest);
            }
            ++log_.configured;
            log_.field_on = true;
            return reply(kOk);
        case kCloseRc500:
            if (!sized(0)) {
                return reply(kBadRequest);
            }
            ++log_.field_offs;
            log_.field_on = false;
            for (auto &card : cards_) {
                card->power_off();
            }
            return reply(kOk);
        case kReset:
            if (!sized(1)) {
                return reply(kBadRequest);
            }
            // The field goes off for a moment: every card loses power and starts over.
            log_.resets.push_back(p[0]);
            for (auto &card : cards_) {
                card->power_off();
            }
            return reply(kOk);
        case kBuzzer:
            if (!sized(0)) {
                return reply(kBadRequest);
            }
            ++log_.beeps;
            return reply(kOk);
        case kSetKey:
            // Payload is a mode byte, the sector and six key bytes. The key is only logged; kAuth
            // uses the one in its own payload.
            if (!sized(8) || p[1] >= kSectors) {
                return reply(kBadRequest);
            }
            log_.keys.push_back({p[0], p[1], {p[2], p[3], p[4], p[5], p[6], p[7]}});
            return reply(kOk);
        case kGetMac:
            return sized(0) ? reply(kOk, std::vector<std::uint8_t>(log_.mac.begin(), log_.mac.end()))
                            : reply(kBadRequest);
        case kSetMac:
            if (!sized(16)) {
                return reply(kBadRequest);
            }
            // The 16 bytes are kept in the log, and kGetMac reads them back from there.
            std::copy(p.begin(), p.end(), log_.mac.begin());
            return reply(kOk);
        default:
            break;
    }
    // The log doubles as the reader's state. After kConfig and then kCloseRc500 the count is still
    // 1 but the field is off, so card commands get kNoCard and not kNotConfigured.
    if (log_.configured == 0) {
        return reply(kNotConfigured);
    }
    if (!log_.field_on) {
        return reply(kNoCard);
    }
    switch (request.command) {
        case kRequestCmd: {
            // Mode 0 leaves halted cards asleep, mode 1 wakes them as well.
            if (!sized(1) || p[0] > 1) {
                return reply(kBadRequest);
            }
            MifareCard *first = nullptr;
            for (auto &card : cards_) {
                // card->request has to stand first in the condition: the other way round, cards
                // after the first to answer would be skipped and keep their old dialogue.
                if (card->request(p[0] == 1) && first == nullptr) {
                    first = card.get();
                }
            }
            if (first == nullptr) {
                return reply(kNoCard);
            }
            return reply(kOk, {first->type()[0], first->type()[1]});
        }
        case kAnticoll: {
            if (!sized(1) || p[0] != 0x00) {
                return reply(kBadRequest);
            }
            // The reader resolves a collision by walking the serial numbers: one card comes out, the
            // first of those that answer.
            for (auto &card : cards_) {
                if (card->ready()) {
                    card->anticollision();
                    return reply(kOk, {card->serial().begin(), card->serial().end()});
                }
            }
            return reply(kNoCard);
        }
        case kSelect: {
            if (!sized(4)) {
                return reply(kBadRequest);
            }
            const std::array<std::uint8_t, 4> serial = {p[0], p[1], p[2], p[3]};
            std::uint8_t status = kNoCard;
            bool chosen = false;
            for (auto &card : cards_) {
                // Only a card that has been through anticollision can be chosen, so a select
                // straight after a request ends in kNoCard.
                if (card->ready() && card->anticollided() && card->serial() == serial && !chosen) {
                    status = card->select(serial);
                    chosen = true;
                }
            }
            for (auto &card : cards_) {
                if (card->ready()) {
                    const std::uint8_t s = card->select(serial);  // sends the other ready cards to idle
                    // With no card chosen, a card refusing the number gives the more telling
                    // status: after anticollision of 3A5C7E91, a select of 00000000 answers
                    // kSerialMismatch.
                    if (!chosen && s == kSerialMismatch) {
                        status = kSerialMismatch;
                    }
                }
            }
            return reply(status);
        }
        case kHalt: {
            MifareCard *card = Selected();
            return reply(sized(0) ? (card != nullptr ? card->halt() : kNoCard) : kBadRequest);
        }
        case kAuth: {
            if (!sized(8) || p[1] >= kSectors) {
                return reply(kBadRequest);
            }
            bool key_b = false;
            // Key B is named by 0x61 or 0x04 and key A by 0x60 or 0x00; other modes are refused
            // before any card is looked up.
            if (p[0] == 0x61 || p[0] == 0x04) {
                key_b = true;
            } else if (p[0] != 0x60 && p[0] != 0x00) {
                return reply(kBadRequest);
            }
            MifareCard *card = Selected();
            if (card == nullptr) {
                return reply(kNoCard);
            }
            return reply(card->authenticate(key_b, p[1], {p[2], p[3], p[4], p[5], p[6], p[7]}));
        }
        default:
            break;
    }
    // Has to be handled before the block commands, because its payload starts with an operation
    // code. 0xC1 taken as a block number would fail the range check below.
    if (request.command == kValue) {
        MifareCard *card = Selected();
        if (p.size() != 7 || p[1] >= kBlocks) {
            return reply(kBadRequest);
        }
        return reply(card != nullptr ? ValueAndTransfer(*card, p) : kNoCard);
    }
    // Block commands: the block number first.
    if (p.empty() || p[0] >= kBlocks) {
        return reply(kBadRequest);
    }
    MifareCard *card = Selected();
    if (card == nullptr) {
        return reply(kNoCard);
    }
    const int block = p[0];
    switch (request.command) {
        case kRead: {
            if (!sized(1)) {
                return reply(kBadRequest);
            }
            Block out{};
            const std::uint8_t s = card->read(block, &out);
            return s == kOk ? reply(kOk, {out.begin(), out.end()}) : reply(s);
        }
        case kWrite: {
            // The block number and 16 bytes of data.
            if (!sized(17)) {
                return reply(kBadRequest);
            }
            Block data{};
            std::copy(p.begin() + 1, p.end(), data.begin());
            return reply(card->write(block, data));
        }
        case kIncrement:
        case kDecrement:
            // The block number and a 4-byte little-endian operand. The result waits on the card
            // until the host sends kTransfer.
            if (!sized(5)) {
                return reply(kBadRequest);
            }
            return reply(card->value(request.command == kIncrement ? MifareCard::ValueOp::Increment
                                                                   : MifareCard::ValueOp::Decrement,
                                     block, get_le32(p.data() + 1)));
        case kRestore:
            return reply(sized(1) ? card->value(MifareCard::ValueOp::Restore, block, 0) : kBadRequest);

        case kTransfer:
            return reply(sized(1) ? card->transfer(block) : kBadRequest);
        default:
            break;
    }
    return reply(kBadRequest);
}

// Does value and transfer in one request. For C0 05 1E 00 00 00 05 on a block 5 holding 100, the
// card computes 100 - 30 and stores 70 back in block 5.
std::uint8_t RfidReaderModel::ValueAndTransfer(MifareCard &card, const std::vector<std::uint8_t> &p) {
    using namespace rfid_status;
    // Operation code, block, value (little-endian), transfer block.
    if (p.size() != 7 || p[6] >= kBlocks) {
        return kBadRequest;
    }
    MifareCard::ValueOp op = MifareCard::ValueOp::Increment;
    switch (p[0]) {
        case 0xC1:
            op = MifareCard::ValueOp::Increment;
            break;
        case 0xC0:
            op = MifareCard::ValueOp::Decrement;
            break;
        case 0xC2:
            op = MifareCard::ValueOp::Restore;
            break;
        default:
            return kBadRequest;
    }
    const std::uint8_t s = card.value(op, p[1], get_le32(p.data() + 2));
    // Nothing is stored when the first step fails. When only the transfer fails, for example
    // because its block lies in another sector, the source block is unchanged.
    return s == kOk ? card.transfer(p[6]) : s;
}

// Handles the commands with enciphered payloads: decipher, check the form, make sure exactly one
// card is in the field, then work on that card's records. The caller holds lock_.
Bytes RfidReaderModel::Issue(const Kb4nRequest &request) {
    using namespace rfid_status;
    const auto reply = [this](std::uint8_t status, std::vector<std::uint8_t> data = {}) {
        // Only replies with data are padded and enciphered; a bare status goes out without any
        // data.
        if (!data.empty() && data.size() < pad_replies_to_) {
            data.resize(pad_replies_to_, 0x00);
        }
        return kb4n_reply(0x00, status, data.empty() ? data : Encipher(data));
    };
    const std::vector<std::uint8_t> &wire = request.payload;
    // An empty payload passes here, as kUserRead and kUserReturn need.
    if (wire.size() % 8 != 0) {
        ++corrupt_enciphered_;
        return reply(kBadRequest);
    }
    const std::vector<std::uint8_t> p = Decipher(wire);
    deciphered_.push_back(p);
    // A request enciphered in whole blocks: its plain length, zeros filling the last block.
    const auto carries = [&p](std::size_t n) {
        // The size is compared first so that begin() + n stays inside p. A plain length of 20
        // would need 24 bytes with the last four zero; for multiples of 8 there is no filling to
        // check.
        if (p.size() != (n + 7) / 8 * 8) {
            return false;
        }
        return std::all_of(p.begin() + static_cast<long>(n), p.end(), [](std::uint8_t b) { return b == 0; });
    };
    bool well_formed = false;
    switch (request.command) {
        case kBossRead:
        case kManagerRead:
            well_formed = carries(8);
            break;
        case kManagerPublish:
            // A manager record comes as 16 or as 24 bytes.
            well_formed = carries(16) || carries(24);
            break;
        case kUserPublish:
            well_formed = carries(16);
            break;
        default:
            // kUserRead and kUserReturn carry no payload at all.
            well_formed = carries(0);
            break;
    }
    // Past this point p has the full length its command needs, which the copies and comparisons
    // below rely on.
    if (!well_formed) {
        ++corrupt_enciphered_;
        return reply(kBadRequest);
    }
    // The reader's firmware works with the one card in the field, whatever dialogue the host has
    // with it; the records are the firmware's own and do not touch the card's blocks.
    if (cards_.empty()) {
        return reply(kNoCard);
    }
    if (cards_.size() > 1) {
        return reply(kCollision);
    }
    MifareCard &card = *cards_.front();
    switch (request.command) {
        case kBossRead:
            if (!card.boss) {
                return reply(kNotIssued);
            }
            // The record itself is never sent back; the host learns only whether its bytes match.
            return reply(std::equal(card.boss->begin(), card.boss->end(), p.begin()) ? kOk : kRecordMismatch);
        case kManagerPublish:
            // Replaces an earlier record whole. An empty vector stands for a card with no manager
            // record.
            card.manager = p;
            return reply(kOk);
        case kManagerRead: {
            if (card.manager.empty()) {
                return reply(kNotIssued);
            }
            // The host must name the first 8 bytes of the record to be given the rest.
            if (!std::equal(p.begin(), p.begin() + 8, card.manager.begin())) {
                return reply(kRecordMismatch);
            }
            std::vector<std::uint8_t> items = card.manager;
            // A 16-byte record is filled up with zeros, so the reply has 24 bytes of data before
            // any padding whichever length was published.
            items.resize(24, 0x00);
            return reply(kOk, items);
        }
        case kUserPublish: {
            std::array<std::uint8_t, 16> record{};
            std::copy(p.begin(), p.begin() + 16, record.begin());
            card.user = record;
            return reply(kOk);
        }
        case kUserRead: {
            if (!card.user) {
                return reply(kNotIssued);
            }
            std::vector<std::uint8_t> data(card.user->begin(), card.user->end());
            data.insert(data.end(), card.serial().begin(), card.serial().end());
            // 16 bytes of record and 4 of serial number make 20; the rest up to 32 is zeros, where
            // Encipher alone would stop at 24.
            data.resize(32, 0x00);
            return reply(kOk, data);
        }
        case kUserReturn:
            if (!card.user) {
                return reply(kNotIssued);
            }
            // Once returned, the record is gone: another return or a read gets kNotIssued until
            // the next kUserPublish.
            card.user.reset();
            return reply(kOk);
        default:
            return reply(kBadRequest);
    }
}

namespace {

// Turns 3A5C7E91 into the bytes 3A 5C 7E 91. A wrong length throws here, and a pair that does not
// start as a hex number makes std::stoul throw.
std::array<std::uint8_t, 4> parse_serial(const std::string &hex) {
    if (hex.size() != 8) {
        throw std::invalid_argument("a card serial number is 8 hex digits");
    }
    std::array<std::uint8_t, 4> serial{};
    for (std::size_t i = 0; i < 4; ++i) {
        serial[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    return serial;
}

// The preset is registered as a side effect of initialising this constant; the function inside
// runs later, when it is called with a terminal and an argument.
const bool kPreset = RegisterPreset(
    {"rfid-reader",
     "Torvi RFID reader with MIFARE Classic 1K cards in its field, factory keys, a greeting in block 4 and "
     "a value of 100 in block 5 (ARG: serial numbers as 8 hex digits, comma-separated; default one card "
     "3A5C7E91; 'none' for an empty field)",
     [](Terminal &t, const std::string &arg) {
         auto dev = t.Plug(RfidReaderSpec());
         auto &reader = t.Attach<RfidReaderModel>(*dev, 0);
         const std::string cards = arg.empty() ? "3A5C7E91" : arg;
         if (cards == "none") {
             return;
         }
         // Block 4 holds a greeting and block 5 a value of 100, so that a first dialogue shows something.
         const auto fill = [](auto &present) {
             Block greeting{};
             const char text[] = "Hello, card!";
             // The terminating zero of the text is left out; its 12 characters leave the last 4
             // bytes of the block zero.
             std::copy(text, text + sizeof text - 1, greeting.begin());
             for (auto &card : present) {
                 card->set_raw_block(4, greeting);
                 // The address byte 5 is the block's own number. Both blocks lie in sector 1, so
                 // one login reaches them.
                 card->set_raw_block(5, ValueBlock(100, 5));
             }
             return 0;
         };
         std::size_t start = 0;
         // The loop leaves by the break after the last piece. Since start may equal the size, a
         // trailing comma yields an empty piece, which parse_serial rejects instead of its being
         // passed over.
         while (start <= cards.size()) {
             const std::size_t comma = cards.find(',', start);
             const std::string one =
                 cards.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
             reader.Present(parse_serial(one));
             if (comma == std::string::npos) {
                 break;
             }
             start = comma + 1;
         }
         // Runs after the loop so that all the presented cards get the same contents.
         reader.WithCards(fill);
     }});

}  // namespace

}  // namespace sim
