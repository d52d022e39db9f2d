// The one request/reply path of the peripheral families: a family's process-wide handle slot, safe
// to release at an unplug while other threads are inside their exchanges, and one exchange that
// builds the frame, writes it under the channel's exchange lock, waits, reads and unpacks the reply.
// A family adds only its commands, its result codes and its reading of the reply.
#pragma once

#include <atomic>
#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi {

// A family's one handle from the registry, with a count of the operations using it. The open check
// forgets a handle whose channel has closed; the handle goes back to the registry once the last
// operation still using it has ended, so no thread ever touches a released channel.
class FamilySlot {
  public:
    struct Held;

    // The handle, held for one operation (one exchange or a whole printout). Empty when the family
    // is not open.
    class Use {
      public:
        Use() = default;
        Use(FamilySlot *slot, Held *held) : slot_(slot), held_(held) {}
        Use(Use &&other) noexcept : slot_(other.slot_), held_(other.held_) { other.held_ = nullptr; }
        Use &operator=(Use &&other) noexcept;
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        ~Use() { end(); }

        io_device *get() const noexcept;
        explicit operator bool() const noexcept { return held_ != nullptr; }
        void end() noexcept;

      private:
        FamilySlot *slot_ = nullptr;
        Held *held_ = nullptr;
    };

    constexpr FamilySlot() = default;
    FamilySlot(const FamilySlot &) = delete;
    FamilySlot &operator=(const FamilySlot &) = delete;

    // The open check: the handle for one operation, or empty when there is none or its channel has
    // closed (the closed one is forgotten then).
    Use use();
    // True when the family holds an open handle (the open check without holding it).
    bool is_open() { return static_cast<bool>(use()); }
    // Requests a handle of the request type when the family holds no open one: 0, or -5 when the
    // registry gives none. `fresh` (may be null) is set when a new handle was requested.
    int open(AL_Device *descriptor, unsigned int type, bool *fresh = nullptr);
    // Forgets the handle; it goes back to the registry when no operation uses it any more.
    void close();

  private:
    friend class Use;
    void forget_locked(Held *held, io_device **release_now);
    void end_use(Held *held) noexcept;

    // Guards current_ and the use counts for a few instructions at a time; every operation passes it
    // twice, so it is a flag rather than a mutex.
    std::atomic<bool> busy_{false};
    Held *current_ = nullptr;
};

enum class FrameKind : std::uint8_t {
    Kb4nPlain,       // Kb4n mode 0
    Kb4nEnciphered,  // Kb4n mode 1, the payload under the frame key
    Kesp,            // Kesp with start byte 0xAA
    Raw,             // the payload as it stands, the reply as it came
};

struct Request {
    FrameKind kind = FrameKind::Kb4nPlain;
    int address = 0;              // Kb4n address, Kesp address word
    int command = 0;              // Kb4n command, Kesp code
    unsigned int param = 0;       // Kesp parameter word
    std::uint8_t param_byte = 0;  // Kesp parameter byte
    const std::uint8_t *payload = nullptr;
    int length = 0;
    int timeout_ms = 200;
    // False: the request is only written; the reply is neither awaited nor read (the next write's
    // flush discards it), and the exchange ends with Transport::Ok and nothing received.
    bool await_reply = true;
    // Input the device sends on its own at any time (a printer's status packets while it works): the
    // length of such input at the head of the bytes read, or 0. The function takes what it needs of
    // it; the exchange drops it, and when nothing else came waits on for the reply within what is
    // left of the time-out. Null: whatever comes first is the reply.
    int (*unsolicited)(const std::uint8_t *data, int length) = nullptr;
};

// What became of an exchange; the family turns it into its own result codes.
enum class Transport : std::uint8_t {
    Ok,           // a reply arrived and, for framed kinds, passed the frame check
    BuildFailed,  // the request frame cannot be built (payload too long)
    WriteFailed,  // writing failed (the channel closed, for one)
    NoReply,      // nothing within the time-out
    ReadFailed,   // the wait saw data but the read failed
    BadFrame,     // a reply arrived that is not a valid frame of the kind
};

// The reply, in storage the caller gives (capacity bytes). After Transport::Ok it holds the unpacked
// reply: Kb4n in the unpack layout (address at 1, status at 2, m at 3, data from 4, deciphered in
// enciphered mode, every other byte zero); Kesp as KespPro_Unpackage gives it (header fields in host
// order, payload from 13); Raw as received. `received` is the length that came off the channel.
struct Reply {
    std::uint8_t *data = nullptr;
    int capacity = 0;
    int received = 0;
};

// Kb4n replies unpack into 261 bytes; a Kb4n reply buffer has at least this capacity.
constexpr int kKb4nReplyCapacity = 261;

// One request and its reply under the channel's exchange lock: one attempt, no retry.
Transport exchange(io_device *handle, const Request &request, Reply &reply);

// The reply to an exchange that took other input as its answer may still come: the next exchange on
// the channel first lets it arrive, within `timeout_ms` from now, and drops it (as after a time-out).
void expect_late_reply(io_device *handle, int timeout_ms);

}  // namespace torvi
