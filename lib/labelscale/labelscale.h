// What the label scale units share: the link's one request/reply path, the reader's frame scan and
// the decoders of the board's records (pure functions, also driven by the fuzz targets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi::labelscale {

constexpr int kKespTimeoutMs = 500;
constexpr int kLurnTimeoutMs = 200;
constexpr std::size_t kReaderBuffer = 1024;
constexpr std::size_t kLurnFrame = 301;
constexpr std::size_t kKespHeader = 13;
constexpr std::uint8_t kShortReply = 0x02;

// Takes the board's byte stream apart. Bytes are appended behind what was kept from earlier reads
// and the whole buffer is scanned again: a frame is handed on once it is complete; a frame that has
// begun but not ended is kept for the next read; bytes that cannot begin a frame are dropped.
class FrameScanner {
  public:
    class Sink {
      public:
        virtual void kesp_frame(const std::uint8_t *frame, std::size_t length) = 0;
        // A 301-byte host frame, or the one-byte short reply.
        virtual void host_frame(const std::uint8_t *frame, std::size_t length) = 0;
        // True while a Kesp request waits: a 0x02 with a frame right behind it is then a stray
        // byte in front of the reply, not the short reply.
        virtual bool awaiting_kesp() const { return false; }

      protected:
        ~Sink() = default;
    };

    // Where the next read goes and how much fits there.
    std::uint8_t *tail() { return buffer_.data() + held_; }
    std::size_t room() const { return buffer_.size() - held_; }
    std::size_t held() const { return held_; }

    // Scans after `added` bytes were placed at tail().
    void scan(std::size_t added, Sink &sink);
    // A poll period passed without input: beginnings that did not go on are taken as stray bytes,
    // so that a lone short reply after them is recognised.
    void idle(Sink &sink);
    void clear() {
        held_ = 0;
        idle_polls_ = 0;
    }

  private:
    void run(Sink &sink, bool give_up_short, bool give_up_announced);

    std::array<std::uint8_t, kReaderBuffer> buffer_{};
    std::size_t held_ = 0;
    int idle_polls_ = 0;
};

// Kesp fields of a received frame (big-endian on the wire).
inline unsigned int kesp_code(const std::uint8_t *frame) {
    return (static_cast<unsigned int>(frame[5]) << 8) | frame[6];
}
inline std::size_t kesp_payload_length(const std::uint8_t *frame) {
    return (static_cast<std::size_t>(frame[10]) << 8) | frame[11];
}

// The eleven weight fields of a decoded weight record (OpScalePro_Unpackage's 16 bytes).
OpscaleWeight decode_weight(const std::uint8_t *decoded);
// A status report's payload; bytes beyond its end read as 0.
LabelPrinterStatus decode_label_status(const std::uint8_t *payload, std::size_t length);
// The device information record from the 256 reply data bytes.
void decode_device_info(const std::uint8_t *reply, M3DeviceInfo *info);

// One request on the link: the frame, written under the channel lock after the reply slot was
// emptied, then (when a reply is awaited) the wait for the frame the reader puts in the slot.
struct LinkRequest {
    const std::uint8_t *frame = nullptr;
    int length = 0;
    bool await_reply = true;
    int timeout_ms = kKespTimeoutMs;
    // The longest frame that can answer; on a serial line its line time is added to the wait.
    int longest_reply = 0;
    // The Kesp command in flight (routes a 0x5007 frame to the waiting request), 0 for none.
    unsigned int expected = 0;
};

// The frame taken from the slot, as received.
struct LinkReply {
    std::array<std::uint8_t, kReaderBuffer> bytes{};
    std::size_t length = 0;
};

// 0 with the reply (or without, when none is awaited); -3 link not open; -2 write failed, no frame
// in time, or the request would wait on the reader thread itself.
int link_request(const LinkRequest &request, LinkReply &reply);

// Dropped at every teardown of the link.
void forget_ecr_id();

// Rate 0 for a block transfer or a host frame exchange. Spells of several threads nest: the first
// to begin pushes rate 0, the last to end pops the rate that was in force before.
void quiet_reports_begin();
void quiet_reports_end();

}  // namespace torvi::labelscale

namespace torvi::labelscale {

// The most blocks a transfer can number: block counts are 16 bits on the board.
constexpr long long kMaxBlocks = 65535;
constexpr int kBlockSize = 256;

// A byte string in numbered Kesp blocks of up to 256 bytes, each acknowledged before the next one:
// P1 = *sequence (advanced per acknowledged block), P2 = p2. 0, -1 for no data, -3 not open, -6 null
// sequence, negative length or more blocks than 16 bits count, or the last code of a block that
// failed three times. The download progress follows the blocks.
int AL_Label_SendData(unsigned int command, std::uint16_t *sequence, std::uint8_t p2,
                      const std::uint8_t *data, int length);

// Waits on the calling thread.
void pause_ms(int milliseconds);

}  // namespace torvi::labelscale
