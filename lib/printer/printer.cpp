// Receipt printer: the state the printer family shares, open and close, the Kb4n status queries on the
// status channel, the status functions, cancelling, and the status thread that follows the printer
// while it works.
#include "printer/printer.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/sync.h"
#include "internal.h"

namespace torvi::printer {
namespace {

constexpr int kPrinterAddress = 0x80;
constexpr int kStatusQuery = 0xC0;
constexpr int kCancel = 0xC1;
constexpr int kQueryTimeoutMs = 100;
constexpr int kPollMs = 50;
constexpr int kPauseMs = 5;
constexpr int kThreadReadSize = 128;
constexpr int kSilentPollLimit = 14;
constexpr std::uint8_t kPacketMark = 0xC0;

// The print channel (request type 0) and the status channel (request type 1, printer mode only).
FamilySlot g_print;
FamilySlot g_status;
std::atomic<bool> g_open{false};
std::atomic<bool> g_escpos{false};
std::atomic<int> g_dot_width{-1};
std::atomic<bool> g_cancel{false};

// The status block. The lock and the condition live for the whole process, so starting or stopping
// the thread never sets them up again under a thread that uses them.
struct StatusBlock {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool watch_pending = false;  // guarded by lock
    // Bumped under the lock by every busy mark: the thread ends only the watch its poll began in.
    unsigned long generation = 0;    // guarded by lock
    std::atomic<int> value{kReady};  // the thread writes it under the lock
    std::atomic<bool> writing{false};
    std::atomic<bool> stop{false};
    // Start and stop of the thread; never held together with the status lock.
    pthread_mutex_t control;
    pthread_t thread{};
    bool running = false;  // guarded by control
    std::atomic<bool> thread_exists{false};

    StatusBlock() {
        init_recursive_mutex(&lock);
        init_monotonic_condition(&wake);
        init_recursive_mutex(&control);
    }
};

StatusBlock &status_block() {
    static StatusBlock block;
    return block;
}

class Locked {
  public:
    explicit Locked(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Locked() { pthread_mutex_unlock(mutex_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

// A pause of the watch that a stop request cuts short.
void pause_watch(StatusBlock &block) {
    Locked hold(&block.lock);
    if (block.stop.load()) {
        return;
    }
    const timespec until = deadline_after(kPauseMs);
    pthread_cond_timedwait(&block.wake, &block.lock, &until);
}

// The status the printer reported last, under the lock so that it never lands between a busy mark
// and the decision about the watch.
void store_value(StatusBlock &block, int value) {
    Locked hold(&block.lock);
    block.value.store(value);
}

// Ends the watch, unless a busy mark came since the poll began: that mark's watch goes on and takes
// the printer's next reports (what this poll read may be older than the mark).
void end_watch(StatusBlock &block, int *silent_polls, unsigned long poll) {
    {
        Locked hold(&block.lock);
        *silent_polls = 0;
        if (block.generation == poll) {
            block.watch_pending = false;
        }
    }
    pause_watch(block);
}

void *status_thread(void *) {
    StatusBlock &block = status_block();
    int silent_polls = 0;
    for (;;) {
        unsigned long poll = 0;
        {
            Locked hold(&block.lock);
            if (block.stop.load()) {
                return nullptr;
            }
            if (!block.watch_pending) {
                pthread_cond_wait(&block.wake, &block.lock);
                continue;
            }
            poll = block.generation;
        }
        FamilySlot::Use channel = g_status.use();
        if (!channel) {
            Locked hold(&block.lock);
            if (block.generation == poll) {
                block.value.store(kNoStatusChannel);
                block.watch_pending = false;
            }
            continue;
        }
        // The thread reads the status channel between exchanges only, under the exchange lock, so
        // that the reply to another thread's status query or cancel always reaches that thread.
        std::array<std::uint8_t, kThreadReadSize> read{};
        int got = 0;
        io_lock(channel.get());
        const int waiting = io_pollin(channel.get(), kPollMs);
        if (waiting > 0) {
            got = io_read(channel.get(), read.data(), kThreadReadSize);
        }
        io_unlock(channel.get());
        bool status_check = false;
        if (waiting > 0) {
            StatusBytes bytes{};
            if (got < 0) {
                store_value(block, kCommunicationFailure);
            } else if (read_status_packet(read.data(), got, &bytes)) {
                const int value = decode_status(bytes);
                store_value(block, value);
                if (value == kReady) {
                    end_watch(block, &silent_polls, poll);
                    continue;
                }
            } else {
                status_check = true;
            }
        } else if (waiting < 0) {
            // The channel failed or closed; the next cycle finds it closed.
            store_value(block, kCommunicationFailure);
        } else if (const bool writing = block.writing.load(); silent_polls == 0 || writing) {
            // A silent poll counts only while the library is not writing.
            silent_polls = silent_polls == 0 && !writing ? 1 : 0;
            if (block.value.load() == kReady) {
                end_watch(block, &silent_polls, poll);
            } else {
                pause_watch(block);
            }
            continue;
        } else {
            ++silent_polls;
            status_check = true;
        }
        channel.end();
        if (status_check && block.value.load() == kReady) {
            end_watch(block, &silent_polls, poll);
            continue;
        }
        if (silent_polls > kSilentPollLimit) {
            end_watch(block, &silent_polls, poll);
            continue;
        }
        pause_watch(block);
    }
}

// A status packet at the head of the reply to a cancel: the working printer sent it on its own just
// before its reply. Its status is taken as the status thread would have taken it.
int take_status_packet(const std::uint8_t *data, int length) {
    StatusBytes bytes{};
    if (length < kStatusPacketSize || !read_status_packet(data, kStatusPacketSize, &bytes)) {
        return 0;
    }
    status_block().value.store(decode_status(bytes));
    return kStatusPacketSize;
}

// A status packet at the head of a read that holds more: the working printer sent it on its own
// ahead of the reply to a status query. A packet alone is the query's answer and is kept.
int leading_status_packet(const std::uint8_t *data, int length) {
    return length > kStatusPacketSize && read_status_packet(data, kStatusPacketSize, nullptr)
               ? kStatusPacketSize
               : 0;
}

// One Kb4n request on the status channel and its reply: 0, -1 refused or invalid, -2 I/O, -3 closed.
int printer_query(int command, const std::uint8_t *data, int length, std::uint8_t *out, int out_size) {
    FamilySlot::Use channel = g_status.use();
    if (!channel) {
        return -3;
    }
    ByteBufferPtr frame(Kb4nPro_Package(0, kPrinterAddress, command, data, length));
    if (!frame) {
        return -1;
    }
    std::array<std::uint8_t, kKb4nReplyCapacity> received{};
    Request request;
    request.kind = FrameKind::Raw;
    request.payload = frame->data;
    request.length = static_cast<int>(frame->size);
    request.timeout_ms = kQueryTimeoutMs;
    // A status packet answers a status query, unless the reply came behind it; ahead of any other
    // reply it came on its own.
    request.unsolicited = command == kStatusQuery ? leading_status_packet : take_status_packet;
    Reply reply{received.data(), static_cast<int>(received.size()), 0};
    switch (exchange(channel.get(), request, reply)) {
        case Transport::Ok:
            break;
        case Transport::BuildFailed:
            return -1;
        default:
            return -2;
    }
    MallocPtr<std::uint8_t> unpacked(
        Kb4nPro_Unpackage(0, received.data(), static_cast<unsigned int>(reply.received)));
    if (unpacked && unpacked.get()[1] == kPrinterAddress) {
        const std::uint8_t status = unpacked.get()[2];
        if (status != 0) {
            return command == kCancel && status == kCancel ? 0 : -1;
        }
        int copy = unpacked.get()[3];
        if (out == nullptr || out_size <= 0) {
            copy = 0;
        } else if (copy > out_size) {
            copy = out_size;
        }
        if (copy > 0) {
            std::memcpy(out, unpacked.get() + 4, static_cast<std::size_t>(copy));
        }
        return 0;
    }
    // The printer may answer a status query with a status packet instead of a Kb4n reply.
    StatusBytes bytes{};
    if (command == kStatusQuery && data != nullptr && length > 0 &&
        read_status_packet(received.data(), reply.received, &bytes) && data[0] >= 1 && data[0] <= 5) {
        if (out != nullptr && out_size > 0) {
            out[0] = bytes.byte[data[0] - 1];
        }
        // The packet may have come on its own (a printer still working, or one left from before the
        // channel opened) with the query's own reply behind it: that reply must not answer the next
        // query.
        expect_late_reply(channel.get(), kQueryTimeoutMs);
        return 0;
    }
    return -1;
}

// Status byte `number` (1 to 5) through a status query; false when the query fails.
bool query_status_byte(std::uint8_t number, std::uint8_t *value) {
    return printer_query(kStatusQuery, &number, 1, value, 1) == 0;
}

}  // namespace

bool read_status_packet(const std::uint8_t *read, int length, StatusBytes *out) {
    if (read == nullptr || length < kStatusPacketSize) {
        return false;
    }
    const std::uint8_t *packet = read + (length - kStatusPacketSize);
    unsigned int sum = 0;
    for (int i = 0; i < 5; ++i) {
        sum += packet[i];
    }
    if (packet[5] != kPacketMark || packet[6] != static_cast<std::uint8_t>(sum - 0x40U)) {
        return false;
    }
    if (out != nullptr) {
        std::memcpy(out->byte, packet, sizeof out->byte);
    }
    return true;
}

int decode_status(const StatusBytes &bytes) {
    if ((bytes.byte[0] & 0x40) != 0) {
        return kStatusBit6;
    }
    if ((bytes.byte[1] & 0x20) != 0) {
        return kPaperEnd;
    }
    if ((bytes.byte[1] & 0x08) != 0) {
        return kBusy;
    }
    if ((bytes.byte[1] & 0x40) != 0) {
        return (bytes.byte[2] & 0x40) != 0 ? kRecoverableError : kUnrecoverableError;
    }
    return (bytes.byte[4] & 0x02) != 0 ? kBusy : kReady;
}

FamilySlot::Use print_channel() {
    FamilySlot::Use channel = g_print.use();
    if (!channel && g_open.exchange(false)) {
        close_everything();
    }
    return channel;
}

bool escpos_mode() {
    return g_escpos.load();
}

void set_escpos_mode(bool on) {
    g_escpos.store(on);
}

int open_print_channel(AL_Device *device) {
    if (g_print.open(device, 0) != 0) {
        return -5;
    }
    g_open.store(true);
    return 0;
}

void close_everything() {
    g_open.store(false);
    if (!g_escpos.load() && status_block().thread_exists.load()) {
        destroyPrinterStatusThread();
    }
    g_status.close();
    g_print.close();
    g_dot_width.store(-1);
}

int bytes_per_row() {
    const int width = g_dot_width.load();
    return width > 0 ? (width + 7) / 8 : 0;
}

bool watch_pending() {
    StatusBlock &block = status_block();
    Locked hold(&block.lock);
    return block.watch_pending && block.thread_exists.load();
}

void busy_mark() {
    StatusBlock &block = status_block();
    block.writing.store(true);
    Locked hold(&block.lock);
    ++block.generation;
    block.watch_pending = true;
    block.value.store(kBusy);
    pthread_cond_signal(&block.wake);
}

void failure_mark() {
    StatusBlock &block = status_block();
    Locked hold(&block.lock);
    block.watch_pending = false;
    block.value.store(kCommunicationFailure);
}

void end_of_write() {
    status_block().writing.store(false);
}

void set_cancel(bool cancel) {
    g_cancel.store(cancel);
}

bool cancel_requested() {
    return g_cancel.load();
}

bool locked_write(io_device *channel, const std::uint8_t *data, int length) {
    io_lock(channel);
    const int written = io_write(channel, data, length);
    io_unlock(channel);
    return written > 0;
}

}  // namespace torvi::printer

using namespace torvi::printer;

extern "C" {

TORVI_API int AL_Printer_Open(int type, AL_Device *device) {
    set_escpos_mode(false);
    if (print_channel()) {
        AL_Printer_setDotWidth(type);
        return 0;
    }
    if (g_print.open(device, 0) != 0) {
        return -5;
    }
    if (g_status.open(device, 1) != 0) {
        g_print.close();
        return -5;
    }
    g_open.store(true);
    set_cancel(false);
    // Without the status thread no watch would ever end: the printer does not open half-way.
    if (createPrinterStatusThread() != 0) {
        close_everything();
        return -5;
    }
    AL_Printer_Init();
    if (!print_channel()) {
        return -5;
    }
    AL_Printer_setDotWidth(type);
    return 0;
}

TORVI_API int AL_Printer_Close(void) {
    if (print_channel()) {
        close_everything();
    }
    return 0;
}

TORVI_API int AL_Printer_Init(void) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    static const std::uint8_t kInitialise[] = {0x1B, 0x40};
    return locked_write(channel.get(), kInitialise, sizeof kInitialise) ? 0 : -2;
}

TORVI_API int AL_Printer_setDotWidth(int type) {
    switch (type) {
        case 0:
            g_dot_width.store(384);
            return 0;
        case 1:
            g_dot_width.store(576);
            return 1;
        default:
            g_dot_width.store(-1);
            TORVI_LOGE("printer", "printer type unsupported!");
            return -1;
    }
}

TORVI_API int AL_Printer_DotWidth(void) {
    return g_dot_width.load();
}

TORVI_API int AL_Printer_Status(void) {
    if (escpos_mode()) {
        return AL_Epson_Status();
    }
    if (watch_pending()) {
        return status_block().value.load();
    }
    if (!g_status.is_open()) {
        return kNoStatusChannel;
    }
    std::uint8_t byte = 0;
    if (!query_status_byte(1, &byte)) {
        return kCommunicationFailure;
    }
    if ((byte & 0x40) != 0) {
        return kStatusBit6;
    }
    if (!query_status_byte(2, &byte)) {
        return kCommunicationFailure;
    }
    if ((byte & 0x20) != 0) {
        return kPaperEnd;
    }
    if ((byte & 0x08) != 0) {
        return kBusy;
    }
    if ((byte & 0x40) != 0) {
        if (!query_status_byte(3, &byte)) {
            return kCommunicationFailure;
        }
        return (byte & 0x40) != 0 ? kRecoverableError : kUnrecoverableError;
    }
    if (!query_status_byte(5, &byte)) {
        return kCommunicationFailure;
    }
    return (byte & 0x02) != 0 ? kBusy : kReady;
}

TORVI_API int AL_Printer_RtStatus(void) {
    return status_block().value.load();
}

TORVI_API int AL_Drawer_Status(void) {
    if (watch_pending()) {
        return 3;
    }
    if (!g_status.is_open()) {
        return 2;
    }
    std::uint8_t byte = 0;
    if (!query_status_byte(1, &byte)) {
        return 4;
    }
    if ((byte & 0x40) != 0) {
        return 5;
    }
    return (byte & 0x04) != 0 ? 0 : 1;
}

TORVI_API int AL_Printer_Cancle(void) {
    if (!print_channel()) {
        return -3;
    }
    set_cancel(true);
    return printer_query(kCancel, nullptr, 0, nullptr, 0);
}

TORVI_API int createPrinterStatusThread(void) {
    StatusBlock &block = status_block();
    Locked control(&block.control);
    if (block.running) {
        return 0;
    }
    {
        Locked hold(&block.lock);
        block.stop.store(false);
        block.watch_pending = false;
        block.value.store(kReady);
    }
    const int created = pthread_create(&block.thread, nullptr, status_thread, nullptr);
    if (created == 0) {
        block.running = true;
        block.thread_exists.store(true);
    }
    return created;
}

TORVI_API int destroyPrinterStatusThread(void) {
    StatusBlock &block = status_block();
    Locked control(&block.control);
    if (!block.running) {
        return -3;
    }
    {
        Locked hold(&block.lock);
        block.stop.store(true);
        pthread_cond_broadcast(&block.wake);
    }
    pthread_join(block.thread, nullptr);
    block.running = false;
    block.thread_exists.store(false);
    return 0;
}

}  // extern "C"
