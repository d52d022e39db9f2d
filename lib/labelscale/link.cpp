// The label scale link: one channel to the board for its two users, the reader thread that takes the
// board's byte stream apart, the reply slot that hands a reply to the one waiting request, the one
// request/reply path every scale, host and label printer command takes, and the report rate.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/exchange.h"
#include "core/io.h"
#include "core/sync.h"
#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

constexpr int kPollMs = 100;
constexpr unsigned int kWeightReport = 0x8300;
constexpr unsigned int kLabelStatus = 0x5007;
constexpr unsigned int kRefusal = 0x800D;
constexpr unsigned int kRateCommand = 0x8001;
constexpr int kMaxRate = 10;

// One reader thread and what it owns; a new one for every opening of the link.
struct Reader {
    pthread_t thread{};
    std::atomic<bool> stop{false};
    // Set when the teardown ran on this thread itself: the thread then frees its record at its end.
    std::atomic<bool> detached{false};
    FamilySlot::Use channel;
    FrameScanner scanner;
};

thread_local Reader *t_reader = nullptr;

class Mutex {
  public:
    explicit Mutex(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Mutex() { pthread_mutex_unlock(mutex_); }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

class ChannelLock {
  public:
    explicit ChannelLock(io_device *handle) : handle_(handle) { io_lock(handle_); }
    ~ChannelLock() { io_unlock(handle_); }
    ChannelLock(const ChannelLock &) = delete;
    ChannelLock &operator=(const ChannelLock &) = delete;

  private:
    io_device *handle_;
};

struct Link {
    Link() {
        init_recursive_mutex(&open_lock);
        init_recursive_mutex(&reply_lock);
        init_monotonic_condition(&reply_signal);
    }

    pthread_mutex_t open_lock;  // Open, Close, teardown
    FamilySlot channel;         // the handle; released after its last user (reader or request)
    int printer_user = 0;
    int scale_user = 0;
    Reader *reader = nullptr;  // under open_lock

    pthread_mutex_t reply_lock;  // the slot; taken after the channel lock
    pthread_cond_t reply_signal;
    const Reader *slot_owner = nullptr;  // the reader whose frames the slot takes
    std::array<std::uint8_t, kReaderBuffer> slot{};
    std::size_t slot_length = 0;
    bool slot_full = false;

    // Requests take the channel in the order they asked for it, so that a request issued during a
    // block transfer goes between two blocks instead of waiting for the whole transfer.
    pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn_signal = PTHREAD_COND_INITIALIZER;
    unsigned long next_ticket = 0;  // under turn_lock
    unsigned long serving = 0;      // under turn_lock

    // A handler running on the reader thread; setting a handler waits for it to return.
    pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t handler_done = PTHREAD_COND_INITIALIZER;
    bool handler_running = false;  // under handler_lock

    // Set by the reader from the wait that saw input until that input is scanned and dispatched.
    std::atomic<bool> reader_taking{false};

    // Nested quiet spells of the library's own users (block transfers, host frames): the outermost
    // one pushes rate 0, the last one to end pops it.
    pthread_mutex_t quiet_lock = PTHREAD_MUTEX_INITIALIZER;
    int quiet_depth = 0;  // under quiet_lock

    std::atomic<unsigned int> expected{0};
    std::atomic<OpscaleWeightHandler> weight_handler{nullptr};
    std::atomic<LabelPrinterStatusHandler> status_handler{nullptr};
    std::atomic<int> rate{kMaxRate};
    std::atomic<int> saved_rate{kMaxRate};
};

// Made on first use (the first Open or Close, or any call that needs it).
Link &link() {
    static Link instance;
    return instance;
}

void empty_slot(Link &l) {
    Mutex hold(&l.reply_lock);
    l.slot_full = false;
    l.slot_length = 0;
}

void deliver(const Reader *from, const std::uint8_t *frame, std::size_t length) {
    Link &l = link();
    Mutex hold(&l.reply_lock);
    if (l.slot_owner != from) {
        return;  // a reader that is ending after its link was torn down
    }
    std::memcpy(l.slot.data(), frame, length);
    l.slot_length = length;
    if (!l.slot_full) {
        l.slot_full = true;
        pthread_cond_broadcast(&l.reply_signal);
    }
}

// Takes the handler under the handler lock and marks it running until the call returns, so that a
// thread that replaces or removes it knows when the old one can no longer run.
template <typename Handler>
class HandlerCall {
  public:
    HandlerCall(Link &l, const std::atomic<Handler> &slot) : link_(l) {
        Mutex hold(&link_.handler_lock);
        handler_ = slot.load();
        link_.handler_running = handler_ != nullptr;
    }
    ~HandlerCall() {
        if (handler_ == nullptr) {
            return;
        }
        Mutex hold(&link_.handler_lock);
        link_.handler_running = false;
        pthread_cond_broadcast(&link_.handler_done);
    }
    HandlerCall(const HandlerCall &) = delete;
    HandlerCall &operator=(const HandlerCall &) = delete;
    Handler get() const { return handler_; }

  private:
    Link &link_;
    Handler handler_ = nullptr;
};

// Waits until a handler that runs on the reader thread has returned; on the reader thread itself
// (a handler that replaces a handler) there is nothing to wait for.
void wait_for_running_handler(Link &l) {
    if (t_reader != nullptr) {
        return;
    }
    Mutex hold(&l.handler_lock);
    while (l.handler_running) {
        pthread_cond_wait(&l.handler_done, &l.handler_lock);
    }
}

class Dispatch final : public FrameScanner::Sink {
  public:
    explicit Dispatch(const Reader *reader) : reader_(reader) {}

    void kesp_frame(const std::uint8_t *frame, std::size_t length) override {
        Link &l = link();
        const unsigned int code = kesp_code(frame);
        const std::uint8_t *payload = frame + kKespHeader;
        const std::size_t payload_length = kesp_payload_length(frame);
        if (code == kWeightReport) {
            const HandlerCall<OpscaleWeightHandler> call(l, l.weight_handler);
            const OpscaleWeightHandler handler = call.get();
            if (handler == nullptr) {
                return;
            }
            MallocPtr<std::uint8_t> decoded(
                OpScalePro_Unpackage(payload, static_cast<unsigned int>(payload_length)));
            if (decoded) {
                const OpscaleWeight w = decode_weight(decoded.get());
                decoded.reset();
                handler(w.flag0, w.mode_set, w.mode2, w.flag2_clear, w.flag1, w.flag3, w.flags_clear,
                        w.weight, w.value1, w.value2, w.unit);
            }
            return;
        }
        if (code == kLabelStatus && l.expected.load() != kLabelStatus) {
            const HandlerCall<LabelPrinterStatusHandler> call(l, l.status_handler);
            const LabelPrinterStatusHandler handler = call.get();
            if (handler != nullptr) {
                const LabelPrinterStatus s = decode_label_status(payload, payload_length);
                handler(s.bit0, s.bit1, s.bit2, s.bit3, s.bit4, s.bit5, s.bit6, s.bit7, s.clear, s.byte2,
                        s.byte1, s.byte9);
            }
            return;
        }
        deliver(reader_, frame, length);
    }

    void host_frame(const std::uint8_t *frame, std::size_t length) override {
        deliver(reader_, frame, length);
    }

    bool awaiting_kesp() const override { return link().expected.load() != 0; }

  private:
    const Reader *reader_;
};

void *run_reader(void *arg) {
    auto *reader = static_cast<Reader *>(arg);
    Link &l = link();
    t_reader = reader;
    io_device *channel = reader->channel.get();
    Dispatch dispatch(reader);
    while (!reader->stop.load() && io_isOpen(channel) != 0) {
        const int waiting = io_pollin(channel, kPollMs);
        if (reader->stop.load()) {
            break;
        }
        if (waiting <= 0) {
            reader->scanner.idle(dispatch);
            continue;
        }
        l.reader_taking.store(true);
        // Ask for the oldest waiting chunk only: on a serial line a read first pauses for the line
        // time of what it asks for, and a chunk that does not fit whole would lose its rest.
        const auto room = static_cast<int>(reader->scanner.room());
        const int got = io_read(channel, reader->scanner.tail(), std::min(waiting, room));
        if (got > 0) {
            reader->scanner.scan(static_cast<std::size_t>(got), dispatch);
        }
        l.reader_taking.store(false);
    }
    l.reader_taking.store(false);
    t_reader = nullptr;
    reader->channel.end();
    if (reader->detached.load()) {
        delete reader;
    }
    return nullptr;
}

// Stops the reader and gives the channel back. Runs under the open/close lock; the reader is joined
// only after that lock is released, so a handler that calls into the link while its thread is being
// stopped never waits for the joining thread.
Reader *teardown_locked(Link &l) {
    Reader *reader = l.reader;
    l.reader = nullptr;
    l.channel.close();
    l.printer_user = 0;
    l.scale_user = 0;
    l.weight_handler.store(nullptr);
    {
        Mutex hold(&l.reply_lock);
        l.slot_owner = nullptr;
        l.slot_full = false;
        l.slot_length = 0;
    }
    forget_ecr_id();
    if (reader != nullptr) {
        reader->stop.store(true);
    }
    return reader;
}

void finish_teardown(Reader *reader) {
    if (reader == nullptr) {
        return;
    }
    if (t_reader == reader) {
        // The reader's own thread (a handler): it ends when the handler returns, on its own.
        reader->detached.store(true);
        pthread_detach(reader->thread);
        return;
    }
    pthread_join(reader->thread, nullptr);
    delete reader;
}

// The open check: true with the channel held for one operation; a channel that closed (the board
// went away) tears the link down.
FamilySlot::Use use_link() {
    Link &l = link();
    FamilySlot::Use use = l.channel.use();
    if (use) {
        return use;
    }
    Reader *stopped = nullptr;
    {
        Mutex hold(&l.open_lock);
        // Another thread may have opened the link since the look above: that link is healthy.
        use = l.channel.use();
        if (use) {
            return use;
        }
        if (l.reader != nullptr) {
            stopped = teardown_locked(l);
        }
    }
    finish_teardown(stopped);
    return FamilySlot::Use();
}

// The channel in the order of asking: waits for the requests that asked before.
class Turn {
  public:
    explicit Turn(Link &l) : link_(l) {
        Mutex hold(&link_.turn_lock);
        const unsigned long mine = link_.next_ticket++;
        while (link_.serving != mine) {
            pthread_cond_wait(&link_.turn_signal, &link_.turn_lock);
        }
    }
    ~Turn() {
        Mutex hold(&link_.turn_lock);
        ++link_.serving;
        pthread_cond_broadcast(&link_.turn_signal);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    Link &link_;
};

// The reader owns this link's input: before a request is written, what the board sent so far (a
// report, a late reply) is left for the reader to take and dispatch, within one reply time-out.
void let_reader_take_input(Link &l, io_device *handle) {
    if (t_reader != nullptr) {
        return;  // the reader itself, in a handler: it takes the input once the handler returns
    }
    const timespec until = deadline_after(kKespTimeoutMs);
    for (;;) {
        if (!l.reader_taking.load() && io_pollin(handle, 0) <= 0 && !l.reader_taking.load()) {
            return;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) {
            return;
        }
        pause_ms(1);
    }
}

// The time `bytes` take on the handle's line at 10 bits a byte; 0 on USB.
int line_time_ms(io_device *handle, int bytes) {
    const AL_Device *info = io_GetInfo(handle);
    if (info == nullptr || info->kind != AL_DEVICE_SERIAL || info->info.serial.baud == 0 || bytes <= 0) {
        return 0;
    }
    return static_cast<int>((static_cast<long long>(bytes) * 10 * 1000 + info->info.serial.baud - 1) /
                            info->info.serial.baud);
}

// Requests the channel and starts its reader: 0, or -5 with the link left closed.
int open_locked(Link &l, AL_Device *descriptor) {
    if (l.channel.open(descriptor, AL_REQUEST_PRINTER) != 0) {
        return -5;
    }
    auto *reader = new (std::nothrow) Reader;
    if (reader != nullptr) {
        reader->channel = l.channel.use();
        Mutex reply(&l.reply_lock);
        l.slot_owner = reader;
        l.slot_full = false;
        l.slot_length = 0;
    }
    if (reader == nullptr || !reader->channel ||
        pthread_create(&reader->thread, nullptr, run_reader, reader) != 0) {
        // Without its reader the link cannot receive: it stays closed.
        TORVI_LOGE("LabelScale", "Create read thread failed!");
        {
            Mutex reply(&l.reply_lock);
            l.slot_owner = nullptr;
        }
        delete reader;
        l.channel.close();
        return -5;
    }
    l.reader = reader;
    return 0;
}

}  // namespace

void quiet_reports_begin() {
    Link &l = link();
    Mutex hold(&l.quiet_lock);
    if (l.quiet_depth++ == 0) {
        AL_LabelScale_PushFrequency(0);
    }
}

void quiet_reports_end() {
    Link &l = link();
    Mutex hold(&l.quiet_lock);
    if (l.quiet_depth > 0 && --l.quiet_depth == 0) {
        AL_LabelScale_PopFrequency();
    }
}

int link_request(const LinkRequest &request, LinkReply &reply) {
    reply.length = 0;
    torvi::FamilySlot::Use channel = use_link();
    if (!channel) {
        return -3;
    }
    Link &l = link();
    if (request.await_reply && t_reader != nullptr) {
        // A handler on the reader thread: the only receiver is busy running it.
        return -2;
    }
    io_device *handle = channel.get();
    const Turn turn(l);
    ChannelLock exchange(handle);
    let_reader_take_input(l, handle);
    struct ExpectedReset {
        std::atomic<unsigned int> &expected;
        ~ExpectedReset() { expected.store(0); }
    } reset{l.expected};
    l.expected.store(request.expected);
    // A frame left by an earlier request that gave up waiting is not this request's reply. The
    // write keeps the unread input: reports behind it are the reader's to dispatch.
    empty_slot(l);
    if (io_send_keeping_input(handle, request.frame, request.length) <= 0) {
        return -2;
    }
    if (!request.await_reply) {
        return 0;
    }
    const int wait_ms = request.timeout_ms + line_time_ms(handle, request.length + request.longest_reply);
    const timespec deadline = deadline_after(wait_ms);
    Mutex hold(&l.reply_lock);
    while (!l.slot_full) {
        if (pthread_cond_timedwait(&l.reply_signal, &l.reply_lock, &deadline) != 0) {
            break;  // the deadline passed (or the wait failed): no reply
        }
    }
    if (!l.slot_full) {
        return -2;
    }
    reply.length = l.slot_length;
    std::memcpy(reply.bytes.data(), l.slot.data(), l.slot_length);
    l.slot_full = false;
    l.slot_length = 0;
    return reply.length == 0 ? -2 : 0;
}

}  // namespace torvi::labelscale

using namespace torvi::labelscale;

extern "C" {

TORVI_API int AL_LabelScale_Open(AL_Device *descriptor, int user) {
    Link &l = link();
    Reader *stale = nullptr;
    int result = 0;
    {
        Mutex hold(&l.open_lock);
        if (!l.channel.is_open()) {
            // A link whose board went away is torn down first; its reader is joined after unlocking.
            if (l.reader != nullptr) {
                stale = teardown_locked(l);
            }
            result = open_locked(l, descriptor);
        }
        if (user == 0) {
            l.printer_user = result == 0 ? 1 : 0;
        } else if (user == 1) {
            l.scale_user = result == 0 ? 1 : 0;
        }
    }
    finish_teardown(stale);
    return result;
}

TORVI_API int AL_LabelScale_Close(int user) {
    Link &l = link();
    Reader *stopped = nullptr;
    {
        Mutex hold(&l.open_lock);
        if (user == 0) {
            l.printer_user = 0;
        } else if (user == 1) {
            l.scale_user = 0;
        }
        if (l.printer_user == 0 && l.scale_user == 0 && l.reader != nullptr) {
            stopped = teardown_locked(l);
        }
    }
    finish_teardown(stopped);
    return 0;
}

TORVI_API int AL_LabelScale_isOpen(void) {
    return use_link() ? 1 : 0;
}

TORVI_API AL_Device *AL_LabelScale_Info(void) {
    // The descriptor stays valid until the registry closes the channel.
    torvi::FamilySlot::Use channel = use_link();
    return channel ? io_GetInfo(channel.get()) : nullptr;
}

TORVI_API int AL_LabelScale_Write(const uint8_t *data, int length) {
    if (data == nullptr || length <= 0) {
        return 0;
    }
    torvi::FamilySlot::Use channel = use_link();
    if (!channel) {
        return -1;
    }
    ChannelLock exchange(channel.get());
    return io_write(channel.get(), data, length);
}

TORVI_API int AL_LabelScale_SendCmd_Exp(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                        const uint8_t *payload, unsigned int length, uint8_t *reply,
                                        unsigned int reply_size, unsigned int *reply_length) {
    if (!AL_LabelScale_isOpen()) {
        return -3;
    }
    const bool with_payload = payload != nullptr && length > 0;
    torvi::ByteBufferPtr frame(KespPro_Package_Exp(start & 0xFFU, 0, command & 0xFFFFU, p1 & 0xFFFFU, p2,
                                                   with_payload ? payload : nullptr,
                                                   with_payload ? length : 0));
    if (!frame) {
        return -8;
    }
    LinkRequest request;
    request.frame = frame->data;
    request.length = static_cast<int>(frame->size);
    request.await_reply = reply_size > 0;
    request.timeout_ms = kKespTimeoutMs;
    request.longest_reply =
        static_cast<int>(std::min<std::size_t>(kKespHeader + 2 + reply_size, kReaderBuffer));
    request.expected = command & 0xFFFFU;
    LinkReply received;
    const int sent = link_request(request, received);
    if (sent != 0 || reply_size == 0) {
        return sent;
    }
    const std::uint8_t *f = received.bytes.data();
    if ((f[0] != 0xAA && f[0] != 0xAB) || KespPro_Check(f, static_cast<unsigned int>(received.length)) == 0) {
        return -9;
    }
    if (kesp_code(f) == kRefusal) {
        return -1;
    }
    if (reply != nullptr) {
        const auto count =
            static_cast<unsigned int>(std::min<std::size_t>(reply_size, kesp_payload_length(f)));
        std::memcpy(reply, f + kKespHeader, count);
        if (reply_length != nullptr) {
            *reply_length = count;
        }
    }
    return 0;
}

TORVI_API int AL_LabelScale_SendCmd(unsigned int start, unsigned int command, unsigned int p1, uint8_t p2,
                                    const uint8_t *payload, unsigned int length, uint8_t *reply,
                                    unsigned int reply_size) {
    return AL_LabelScale_SendCmd_Exp(start, command, p1, p2, payload, length, reply, reply_size, nullptr);
}

TORVI_API void AL_LabelScale_SetWeightCallback(OpscaleWeightHandler handler) {
    Link &l = link();
    l.weight_handler.store(handler);
    wait_for_running_handler(l);
}

TORVI_API void AL_LabelScale_SetLabelStatusCallback(LabelPrinterStatusHandler handler) {
    Link &l = link();
    l.status_handler.store(handler);
    wait_for_running_handler(l);
}

TORVI_API int AL_OpScale_SetFrequency_Priv(unsigned int rate) {
    const unsigned int sent = std::min(rate, static_cast<unsigned int>(kMaxRate));
    return AL_LabelScale_SendCmd(0xAB, kRateCommand, sent << 8, 0, nullptr, 0, nullptr, 1);
}

TORVI_API int AL_LabelScale_GetFrequency(void) {
    return link().rate.load();
}

TORVI_API int AL_LabelScale_SetFrequency(int rate) {
    Link &l = link();
    if (rate == l.rate.load()) {
        return 0;
    }
    const int result = AL_OpScale_SetFrequency_Priv(static_cast<unsigned int>(rate) & 0xFFU);
    if (result == 0) {
        l.rate.store(rate);
    }
    return result;
}

TORVI_API int AL_LabelScale_PushFrequency(int rate) {
    Link &l = link();
    const int current = l.rate.load();
    if (rate == current) {
        l.saved_rate.store(current);
        return current;
    }
    if (AL_OpScale_SetFrequency_Priv(static_cast<unsigned int>(rate) & 0xFFU) != 0) {
        // The rate in force is what the pop after a failed push must keep: an older saved value
        // would switch the reports to a rate nobody asked for.
        l.saved_rate.store(current);
        return current;
    }
    l.saved_rate.store(current);
    l.rate.store(rate);
    return rate;
}

TORVI_API int AL_LabelScale_PopFrequency(void) {
    Link &l = link();
    const int current = l.rate.load();
    const int saved = l.saved_rate.load();
    if (current == saved) {
        return saved;
    }
    if (AL_OpScale_SetFrequency_Priv(static_cast<unsigned int>(saved) & 0xFFU) != 0) {
        return current;
    }
    l.rate.store(saved);
    return saved;
}

}  // extern "C"
