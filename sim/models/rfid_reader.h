// The RFID card reader as its firmware sees it, and the MIFARE Classic 1K cards in its field.
//
// A card behaves as the card does: 64 blocks of 16 bytes in 16 sectors, block 0 holding the serial
// number, its check byte and the maker's data, a trailer per sector (key A, access bits, key B) whose
// access conditions decide every read, write and value operation, value blocks in the standard
// layout, a transfer buffer, and the states idle, ready, active, authenticated and halted.
//
// The reader answers the plain Kb4n reader commands and the enciphered card-issuing commands; it
// deciphers those with the frame key through an independent Triple DES (never the library's), and
// keeps boss, manager and user card records per card.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kb4n_request.h"
#include "sim/model.h"
#include "sim/usb.h"

namespace sim {

// Status bytes of the reader's replies.
namespace rfid_status {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kNoCard = 0x01;            // no card answered (none in the field, field off,
                                                         // or the card is not in a state to answer)
inline constexpr std::uint8_t kCollision = 0x02;         // several cards answered where one must
inline constexpr std::uint8_t kSerialMismatch = 0x03;    // select named no ready card
inline constexpr std::uint8_t kAuthFailed = 0x04;        // wrong key: the card fell back to idle
inline constexpr std::uint8_t kNotAuthenticated = 0x05;  // block outside the authenticated sector
inline constexpr std::uint8_t kAccessDenied = 0x06;      // the access conditions refuse the operation
inline constexpr std::uint8_t kNotValueBlock = 0x07;     // value operation on a block not in value format
inline constexpr std::uint8_t kBadRequest = 0x08;        // unknown command or wrong request data
inline constexpr std::uint8_t kNotConfigured = 0x09;     // the reader was not configured since power-up
inline constexpr std::uint8_t kNotIssued = 0x0A;         // no such card record on the card
inline constexpr std::uint8_t kRecordMismatch = 0x0B;    // the item given does not match the card's
}  // namespace rfid_status

enum class CardState { Idle, Ready, Active, Authenticated, Halted };

using Block = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 6>;

inline constexpr Key kFactoryKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A value block holding `value` in the standard layout, with `address` and its inverse.
Block ValueBlock(std::int32_t value, std::uint8_t address);
// A sector trailer: key A, access bits of the four blocks (C1 C2 C3 each 0 to 7, bit 2 = C1), the
// user byte, key B.
Block Trailer(const Key &key_a, const std::array<int, 4> &conditions, const Key &key_b,
              std::uint8_t user_byte = 0x69);

// One MIFARE Classic 1K card. Not thread-safe by itself: the reader model guards it.
class MifareCard {
  public:
    // A factory-fresh card: data blocks zero, every trailer FF x6, FF 07 80 69, FF x6.
    explicit MifareCard(std::array<std::uint8_t, 4> serial, std::array<std::uint8_t, 2> type = {0x04, 0x00});

    const std::array<std::uint8_t, 4> &serial() const { return serial_; }
    const std::array<std::uint8_t, 2> &type() const { return type_; }
    CardState state() const { return state_; }

    // The block as stored (the trailer's keys included), bypassing the card's rules.
    Block raw_block(int block) const { return blocks_[static_cast<std::size_t>(block)]; }
    void set_raw_block(int block, const Block &data) { blocks_[static_cast<std::size_t>(block)] = data; }

    // The card's side of the reader's commands; each returns the reader's status byte.
    void power_off() { state_ = CardState::Idle; }
    // REQA (wake_halted false) or WUPA: true when the card answers (it is then ready).
    bool request(bool wake_halted);
    bool ready() const { return state_ == CardState::Ready; }
    void anticollision() { anticollided_ = true; }
    bool anticollided() const { return anticollided_; }
    // SELECT: the card addressed goes active; another ready card goes back to idle.
    std::uint8_t select(const std::array<std::uint8_t, 4> &serial);
    std::uint8_t authenticate(bool key_b, int sector, const Key &key);
    std::uint8_t read(int block, Block *out) const;
    std::uint8_t write(int block, const Block &data);
    // increment, decrement and restore into the transfer buffer; transfer writes it to a block.
    enum class ValueOp { Increment, Decrement, Restore };
    std::uint8_t value(ValueOp op, int block, std::int32_t operand);
    std::uint8_t transfer(int block);
    std::uint8_t halt();

    // Card-issuing records, kept by the reader's firmware on the card.
    std::optional<std::array<std::uint8_t, 8>> boss;
    std::vector<std::uint8_t> manager;  // 16 or 24 bytes once issued
    std::optional<std::array<std::uint8_t, 16>> user;

  private:
    enum class Right { Read, Write, Increment, Decrement };
    // The access condition (C1 C2 C3) of block `index` (0 to 3) of a sector; nullopt when the
    // trailer's access bits are not consistent (the sector is then blocked for good).
    std::optional<int> condition(int sector, int index) const;
    bool key_b_readable(int sector) const;
    bool allowed(int block, Right right) const;
    std::uint8_t ready_for(int block) const;

    std::array<std::uint8_t, 4> serial_;
    std::array<std::uint8_t, 2> type_;
    std::array<Block, 64> blocks_{};
    CardState state_ = CardState::Idle;
    bool anticollided_ = false;
    int auth_sector_ = -1;
    bool auth_key_b_ = false;
    std::optional<std::int32_t> transfer_buffer_;
    std::uint8_t transfer_address_ = 0;
};

// The reader's USB identity in the simulated terminal.
inline constexpr std::uint16_t kRfidVendorId = 0x1234;
inline constexpr std::uint16_t kRfidProductId = 0x00C1;
UsbDeviceSpec RfidReaderSpec(std::string serial = "RF000001");

// What the reader did besides answering: for assertions.
struct ReaderLog {
    int configured = 0;  // times 0x52 was received
    bool field_on = false;
    std::vector<int> resets;  // the argument byte of each 0x4E
    int field_offs = 0;       // times 0x3F switched the field off
    int beeps = 0;
    struct LoadedKey {
        std::uint8_t selector;
        std::uint8_t sector;
        Key key;
    };
    std::vector<LoadedKey> keys;
    std::array<std::uint8_t, 16> mac{};
};

class RfidReaderModel : public DeviceModel {
  public:
    // `frame_key`: the 16-byte key of enciphered frames; the development key of the build by default.
    RfidReaderModel();
    explicit RfidReaderModel(const std::array<std::uint8_t, 16> &frame_key);
    ~RfidReaderModel() override;

    // Cards in the field, in the order they were presented. Present returns the card to adjust.
    std::shared_ptr<MifareCard> Present(std::array<std::uint8_t, 4> serial);
    void Remove(const std::shared_ptr<MifareCard> &card);
    void RemoveAll();
    // Runs f with the reader's lock held, so that a test can look at a card between exchanges.
    template <typename F>
    auto WithCards(F &&f) {
        std::lock_guard<std::mutex> hold(lock_);
        return f(cards_);
    }

    ReaderLog Log() const;
    // Every request decoded (faults included), in arrival order; enciphered payloads as they
    // travelled, and the deciphered ones beside them.
    std::vector<Kb4nRequest> ReaderRequests() const;
    std::vector<std::vector<std::uint8_t>> DecipheredPayloads() const;
    // Enciphered frames that did not decipher into a request of the command's length.
    int CorruptEnciphered() const;
    // Enciphered replies that carry data carry it padded with zeros to `bytes` (whole blocks; at
    // most 240, the longest that fits the largest report), as a firmware answering in long frames
    // does: the host deciphers every block before it takes the bytes it wants.
    void PadEncipheredReplies(std::size_t bytes);

  protected:
    long FrameLength(std::span<const std::uint8_t> buffered) override;
    std::optional<Bytes> Reply(const Request &request) override;
    std::optional<Bytes> Refusal(const Request &request) override;
    int ReplyReportId(const Request &request, const Bytes &reply) override;

  private:
    Bytes Answer(const Kb4nRequest &request);
    Bytes Issue(const Kb4nRequest &request);
    static std::uint8_t ValueAndTransfer(MifareCard &card, const std::vector<std::uint8_t> &p);
    MifareCard *Selected();
    Bytes Encipher(const std::vector<std::uint8_t> &plain) const;
    std::vector<std::uint8_t> Decipher(const std::vector<std::uint8_t> &enciphered) const;

    std::array<std::uint8_t, 16> frame_key_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<MifareCard>> cards_;
    ReaderLog log_;
    std::vector<std::vector<std::uint8_t>> deciphered_;
    int corrupt_enciphered_ = 0;
    std::size_t pad_replies_to_ = 0;
};

}  // namespace sim
