// RFID card reader: one process-wide HID channel and one plain Kb4n exchange per reader operation
// (find, select and authenticate a card, read, write and change blocks and values, keys, field,
// buzzer). The last status byte is kept for AL_Rfid_Errno.
#include "rfid/reader.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/exchange.h"
#include "internal.h"

namespace {

constexpr int kReplyTimeoutMs = 200;
constexpr int kReaderAddress = 0x00;
constexpr unsigned int kLastBlock = 63;   // blocks 0 to 63 of a 1K card
constexpr unsigned int kLastSector = 15;  // sectors 0 to 15
constexpr std::size_t kKeySize = 6;
constexpr std::size_t kBlockSize = 16;
static_assert(sizeof(rfid_card) == 6, "the card record is 6 packed bytes");
static_assert(sizeof(rfid_user_number) == 16, "the user number is 16 characters");

enum ReaderCommand : std::uint8_t {
    kCloseRc500 = 0x3F,
    kRequest = 0x41,
    kSelect = 0x43,
    kHalt = 0x45,
    kReadBlock = 0x46,
    kWriteBlock = 0x47,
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
};

// The factory transport key of MIFARE Classic cards, sent for a null key.
constexpr std::array<std::uint8_t, kKeySize> kFactoryKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The family's state. Open and close are not guarded (one thread opens and closes the family); the
// status and the flags are atomics because exchanges of several threads set them.
torvi::FamilySlot g_reader;
std::atomic<std::uint16_t> g_last_status{0};
std::atomic<bool> g_configured{false};
// Set while the family holds a handle it opened; a handle that then disappears without
// AL_Rfid_Close was found closed, so the reader behind it was unplugged.
std::atomic<bool> g_holding{false};

// Where the configured reader sat: its bus and device number (handed out anew at every plug) or
// its serial line. A handle requested later for another place is another reader.
struct ReaderPlace {
    std::int32_t kind = -1;
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    char path[sizeof(AL_Device{}.info.serial.path)] = {};

    bool operator==(const ReaderPlace &other) const {
        return kind == other.kind && bus == other.bus && device == other.device &&
               std::strncmp(path, other.path, sizeof path) == 0;
    }
};

ReaderPlace place_of(io_device *handle) {
    ReaderPlace place;
    const AL_Device *info = handle != nullptr ? io_GetInfo(handle) : nullptr;
    if (info == nullptr) {
        return place;
    }
    place.kind = info->kind;
    if (info->kind == AL_DEVICE_USB) {
        place.bus = info->info.usb.bus;
        place.device = info->info.usb.device;
    } else {
        std::memcpy(place.path, info->info.serial.path, sizeof place.path - 1);
    }
    return place;
}

// The place of the reader that was configured, under its lock (searches may run on any thread).
std::mutex g_place_lock;
ReaderPlace g_configured_place;

void remember_configured_place(const ReaderPlace &place) {
    const std::lock_guard<std::mutex> hold(g_place_lock);
    g_configured_place = place;
}

bool configured_here(const ReaderPlace &place) {
    const std::lock_guard<std::mutex> hold(g_place_lock);
    return place == g_configured_place;
}

// A reader unplugged and plugged back in is a new reader that has not been configured.
void forget_unplugged_reader() {
    if (g_holding.exchange(false, std::memory_order_relaxed)) {
        g_configured.store(false, std::memory_order_relaxed);
    }
}

void put_le32(std::uint8_t *out, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint8_t low_byte(int value) {
    return static_cast<std::uint8_t>(static_cast<unsigned int>(value) & 0xFFU);
}

int plain(std::uint8_t command, const std::uint8_t *data = nullptr, int length = 0,
          std::uint8_t *out = nullptr, int out_size = 0) {
    return torvi::rfid::reader_exchange(command, data, length, out, out_size, false);
}

// Key selector, sector and six key bytes, for authentication and key loading.
int key_command(std::uint8_t command, unsigned int sector, int key_selector, const std::uint8_t *key) {
    std::array<std::uint8_t, 2 + kKeySize> payload;
    payload[0] = low_byte(key_selector);
    payload[1] = static_cast<std::uint8_t>(sector);
    std::memcpy(payload.data() + 2, key != nullptr ? key : kFactoryKey.data(), kKeySize);
    return plain(command, payload.data(), static_cast<int>(payload.size()));
}

int block_command(std::uint8_t command, unsigned int block) {
    if (block > kLastBlock) {
        return -6;
    }
    const auto b = static_cast<std::uint8_t>(block);
    return plain(command, &b, 1);
}

int block_value_command(std::uint8_t command, unsigned int block, int value) {
    if (block > kLastBlock) {
        return -6;
    }
    std::array<std::uint8_t, 5> payload;
    payload[0] = static_cast<std::uint8_t>(block);
    put_le32(payload.data() + 1, value);
    return plain(command, payload.data(), static_cast<int>(payload.size()));
}

}  // namespace

namespace torvi::rfid {

int read_reply(const std::uint8_t *unpacked, std::uint8_t *status, std::uint8_t *out, int out_size) {
    *status = unpacked[2];
    if (*status != 0) {
        return -1;
    }
    const int m = unpacked[3];
    const int n = out_size < m ? out_size : m;
    if (out != nullptr && n > 0) {
        std::memcpy(out, unpacked + 4, static_cast<std::size_t>(n));
    }
    return 0;
}

int reader_exchange(std::uint8_t command, const std::uint8_t *data, int length, std::uint8_t *out,
                    int out_size, bool enciphered) {
    FamilySlot::Use reader = g_reader.use();
    if (!reader) {
        forget_unplugged_reader();
        return -3;
    }
    Request request;
    request.kind = enciphered ? FrameKind::Kb4nEnciphered : FrameKind::Kb4nPlain;
    request.address = kReaderAddress;
    request.command = command;
    request.payload = data;
    request.length = length;
    request.timeout_ms = kReplyTimeoutMs;
    std::array<std::uint8_t, kKb4nReplyCapacity> storage{};
    Reply reply{storage.data(), static_cast<int>(storage.size()), 0};
    Transport outcome;
    if (enciphered) {
        // Enciphering and deciphering share the cipher's work arrays: packing, the exchange and
        // unpacking all run under the channel's (recursive) exchange lock, so two enciphered
        // exchanges never overlap.
        io_lock(reader.get());
        outcome = exchange(reader.get(), request, reply);
        io_unlock(reader.get());
    } else {
        outcome = exchange(reader.get(), request, reply);
    }
    switch (outcome) {
        case Transport::Ok: {
            std::uint8_t status = 0;
            const int result = read_reply(storage.data(), &status, out, out_size);
            g_last_status.store(status, std::memory_order_relaxed);
            return result;
        }
        case Transport::BuildFailed:
            return -8;
        case Transport::BadFrame:
            return -9;
        default:
            return -2;
    }
}

}  // namespace torvi::rfid

extern "C" {

TORVI_API int AL_Rfid_Open(AL_Device *device) {
    const bool held = g_holding.load(std::memory_order_relaxed);
    bool fresh = false;
    if (g_reader.open(device, 1, &fresh) != 0) {
        if (held) {
            forget_unplugged_reader();
        }
        return -5;
    }
    if (fresh && held) {
        // The family never closed the handle it held, so the open check found its channel closed.
        g_configured.store(false, std::memory_order_relaxed);
    }
    if (fresh) {
        // A handle the family did not hold: unless it is the configured reader in the same place
        // (closed and opened again), it is a reader that was plugged in since.
        const torvi::FamilySlot::Use reader = g_reader.use();
        if (!configured_here(place_of(reader.get()))) {
            g_configured.store(false, std::memory_order_relaxed);
        }
    }
    g_holding.store(true, std::memory_order_relaxed);
    return 0;
}

TORVI_API int AL_Rfid_Close(void) {
    g_holding.store(false, std::memory_order_relaxed);
    g_reader.close();
    return 0;
}

TORVI_API int AL_Rfid_Errno(void) {
    return g_last_status.load(std::memory_order_relaxed);
}

TORVI_API int AL_Rfid_Config(void) {
    return plain(kConfig);
}

TORVI_API int AL_Rfid_Request(int mode, rfid_card *card) {
    const std::uint8_t m = mode == 1 ? 1 : 0;
    // Straight into the record: a short reply fills only the bytes it carries.
    return plain(kRequest, &m, 1, card != nullptr ? card->type : nullptr,
                 card != nullptr ? static_cast<int>(sizeof card->type) : 0);
}

TORVI_API int AL_Rfid_Anticoll(rfid_card *card) {
    const std::uint8_t zero = 0x00;
    return plain(kAnticoll, &zero, 1, card != nullptr ? card->serial : nullptr,
                 card != nullptr ? static_cast<int>(sizeof card->serial) : 0);
}

TORVI_API int AL_Rfid_Search(int mode, rfid_card *card) {
    if (!g_configured.load(std::memory_order_relaxed)) {
        const int configured = AL_Rfid_Config();
        if (configured != 0) {
            return configured;
        }
        g_configured.store(true, std::memory_order_relaxed);
        const torvi::FamilySlot::Use reader = g_reader.use();
        remember_configured_place(place_of(reader.get()));
    }
    const int requested = AL_Rfid_Request(mode, card);
    if (requested != 0) {
        return requested;
    }
    return AL_Rfid_Anticoll(card);
}

TORVI_API int AL_Rfid_Select(rfid_card card) {
    return plain(kSelect, card.serial, static_cast<int>(sizeof card.serial));
}

TORVI_API int AL_Rfid_Auth(unsigned int sector, int key_selector, const uint8_t *key) {
    if (sector > kLastSector) {
        return -6;
    }
    return key_command(kAuth, sector, key_selector, key);
}

TORVI_API int AL_Rfid_SetKey(unsigned int sector, int key_selector, const uint8_t *key) {
    if (key == nullptr || sector > kLastSector) {
        return -6;
    }
    return key_command(kSetKey, sector, key_selector, key);
}

TORVI_API int AL_Rfid_ReadBlock(unsigned int block, uint8_t *out) {
    if (block > kLastBlock) {
        return -6;
    }
    const auto b = static_cast<std::uint8_t>(block);
    return plain(kReadBlock, &b, 1, out, out != nullptr ? static_cast<int>(kBlockSize) : 0);
}

TORVI_API int AL_Rfid_WriteBlock(unsigned int block, const uint8_t *data) {
    if (data == nullptr || block > kLastBlock) {
        return -6;
    }
    std::array<std::uint8_t, 1 + kBlockSize> payload;
    payload[0] = static_cast<std::uint8_t>(block);
    std::memcpy(payload.data() + 1, data, kBlockSize);
    return plain(kWriteBlock, payload.data(), static_cast<int>(payload.size()));
}

TORVI_API int AL_Rfid_Increment(unsigned int block, int value) {
    return block_value_command(kIncrement, block, value);
}

TORVI_API int AL_Rfid_Decrement(unsigned int block, int value) {
    return block_value_command(kDecrement, block, value);
}

TORVI_API int AL_Rfid_Restore(unsigned int block) {
    return block_command(kRestore, block);
}

TORVI_API int AL_Rfid_Transfer(unsigned int block) {
    return block_command(kTransfer, block);
}

TORVI_API int AL_Rfid_Value(int operation, unsigned int block, int value, unsigned int transfer_block) {
    static constexpr std::array<std::uint8_t, 3> kOperationCodes = {0xC1, 0xC0, 0xC2};
    if (operation < 0 || operation > 2 || block > kLastBlock || transfer_block > kLastBlock) {
        return -6;
    }
    std::array<std::uint8_t, 7> payload;
    payload[0] = kOperationCodes[static_cast<std::size_t>(operation)];
    payload[1] = static_cast<std::uint8_t>(block);
    put_le32(payload.data() + 2, value);
    payload[6] = static_cast<std::uint8_t>(transfer_block);
    return plain(kValue, payload.data(), static_cast<int>(payload.size()));
}

TORVI_API int AL_Rfid_Reset(int argument) {
    const std::uint8_t a = low_byte(argument);
    return plain(kReset, &a, 1);
}

TORVI_API int AL_Rfid_Halt(void) {
    return plain(kHalt);
}

TORVI_API int AL_Rfid_CloseRC500(void) {
    return plain(kCloseRc500);
}

TORVI_API int AL_Rfid_Buzzer(void) {
    return plain(kBuzzer);
}

TORVI_API int AL_Rfid_GetMac(uint8_t *out) {
    return plain(kGetMac, nullptr, 0, out, out != nullptr ? 16 : 0);
}

TORVI_API int AL_Rfid_SetMac(const uint8_t *data) {
    if (data == nullptr) {
        return -6;
    }
    return plain(kSetMac, data, 16);
}

}  // extern "C"
