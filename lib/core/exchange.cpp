// The shared request/reply path: family handle slots and the one exchange every family uses.
#include "core/exchange.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/io.h"
#include "core/sync.h"
#include "internal.h"
#include "protocols/kb4n.h"
#include "protocols/kesp.h"

namespace torvi {

struct FamilySlot::Held {
    io_device *handle;
    int uses;
    bool forgotten;
};

namespace {

class SlotLock {
  public:
    explicit SlotLock(std::atomic<bool> &busy) : busy_(busy) {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            sched_yield();
        }
    }
    ~SlotLock() { busy_.store(false, std::memory_order_release); }
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;

  private:
    std::atomic<bool> &busy_;
};

}  // namespace

FamilySlot::Use &FamilySlot::Use::operator=(Use &&other) noexcept {
    if (this != &other) {
        end();
        slot_ = other.slot_;
        held_ = other.held_;
        other.held_ = nullptr;
    }
    return *this;
}

io_device *FamilySlot::Use::get() const noexcept {
    return held_ != nullptr ? held_->handle : nullptr;
}

void FamilySlot::Use::end() noexcept {
    if (held_ != nullptr) {
        slot_->end_use(held_);
        held_ = nullptr;
    }
}

// Takes the handle out of the slot; when nothing uses it, hands it back for release after unlocking.
void FamilySlot::forget_locked(Held *held, io_device **release_now) {
    if (current_ == held) {
        current_ = nullptr;
    }
    held->forgotten = true;
    if (held->uses == 0) {
        *release_now = held->handle;
        delete held;
    }
}

void FamilySlot::end_use(Held *held) noexcept {
    io_device *release_now = nullptr;
    {
        SlotLock lock(busy_);
        if (--held->uses == 0 && held->forgotten) {
            release_now = held->handle;
            delete held;
        }
    }
    if (release_now != nullptr) {
        AL_ReleaseDevice(release_now);
    }
}

FamilySlot::Use FamilySlot::use() {
    io_device *release_now = nullptr;
    Use result;
    {
        SlotLock lock(busy_);
        Held *held = current_;
        if (held != nullptr) {
            if (io_is_open(held->handle) != 0) {
                ++held->uses;
                result = Use(this, held);
            } else {
                forget_locked(held, &release_now);
            }
        }
    }
    if (release_now != nullptr) {
        AL_ReleaseDevice(release_now);
    }
    return result;
}

int FamilySlot::open(AL_Device *descriptor, unsigned int type, bool *fresh) {
    if (fresh != nullptr) {
        *fresh = false;
    }
    {
        // An unplug the hot-plug monitor has not acted on yet must not leave the family open on a
        // device that is gone: the open asks the node itself.
        const Use held = use();
        if (held) {
            io_close_if_gone(held.get());
        }
    }
    if (use()) {
        return 0;
    }
    io_device *handle = AL_RequestDevice(descriptor, type);
    if (handle == nullptr) {
        return -5;
    }
    auto *held = new (std::nothrow) Held{handle, 0, false};
    if (held == nullptr) {
        AL_ReleaseDevice(handle);
        return -5;
    }
    io_device *release_now = nullptr;
    {
        SlotLock lock(busy_);
        if (current_ != nullptr) {
            forget_locked(current_, &release_now);
        }
        current_ = held;
    }
    if (release_now != nullptr) {
        AL_ReleaseDevice(release_now);
    }
    if (fresh != nullptr) {
        *fresh = true;
    }
    return 0;
}

void FamilySlot::close() {
    io_device *release_now = nullptr;
    {
        SlotLock lock(busy_);
        if (current_ != nullptr) {
            forget_locked(current_, &release_now);
        }
    }
    if (release_now != nullptr) {
        AL_ReleaseDevice(release_now);
    }
}

namespace {

class ExchangeLock {
  public:
    explicit ExchangeLock(io_device *handle) : handle_(handle) { io_exchange_lock(handle_); }
    ~ExchangeLock() { io_exchange_unlock(handle_); }
    ExchangeLock(const ExchangeLock &) = delete;
    ExchangeLock &operator=(const ExchangeLock &) = delete;

  private:
    io_device *handle_;
};

// Frames up to this size are built on the stack; only longer Kesp frames (bulk data beyond one
// block) take heap storage.
constexpr std::size_t kStackFrame = 512;

// The frame's length in `out`, or -1 when it cannot be built there.
long build(const Request &request, std::uint8_t *out, std::size_t capacity) {
    switch (request.kind) {
        case FrameKind::Kb4nPlain:
        case FrameKind::Kb4nEnciphered:
            return kb4n_pack(request.kind == FrameKind::Kb4nEnciphered ? 1 : 0, request.address,
                             request.command, request.payload, request.length, out, capacity);
        case FrameKind::Kesp:
            if (request.length < 0) {
                return -1;
            }
            return kesp_pack(0xAA, static_cast<unsigned int>(request.address),
                             static_cast<unsigned int>(request.command), request.param, request.param_byte,
                             request.payload, static_cast<unsigned int>(request.length), out, capacity);
        case FrameKind::Raw:
            break;
    }
    return -1;
}

// The storage the request's frame needs; 0 for a payload no Kesp frame holds.
std::size_t frame_size(const Request &request) {
    if (request.kind == FrameKind::Kesp && request.length > 0xFFFF) {
        return 0;
    }
    if (request.kind == FrameKind::Kesp && request.length > 0) {
        return kesp_frame_size(request.payload, static_cast<unsigned int>(request.length));
    }
    return kKb4nMaxRequest;
}

bool unpack(FrameKind kind, Reply &reply) {
    const auto received = static_cast<unsigned int>(reply.received);
    switch (kind) {
        case FrameKind::Kb4nPlain:
        case FrameKind::Kb4nEnciphered:
            // Read one byte into the storage, so unpacked where it lies.
            return kb4n_unpack(kind == FrameKind::Kb4nEnciphered ? 1 : 0, reply.data + 1, received,
                               reply.data);
        case FrameKind::Kesp:
            return kesp_unpack_in_place(reply.data, received);
        case FrameKind::Raw:
            return true;
    }
    return false;
}

// Drops the unsolicited input at the head of the `length` bytes at data; the bytes dropped. Read
// from a HID handle, each report after the first still has its ID in front: one byte more goes with
// each unsolicited report that has another behind it.
int drop_unsolicited(int (*unsolicited)(const std::uint8_t *, int), bool hid, std::uint8_t *data,
                     int length) {
    int dropped = 0;
    while (length > 0) {
        int n = unsolicited(data, length);
        if (n <= 0 || n > length) {
            break;
        }
        if (hid && n < length) {
            ++n;
        }
        std::memmove(data, data + n, static_cast<std::size_t>(length - n));
        length -= n;
        dropped += n;
    }
    return dropped;
}

// Kb4n and the other replies carry no request of their own: a reply that comes after its exchange
// gave up would be taken by the next request on the channel as its reply. A channel whose exchange
// timed out therefore has a window of one time-out, from when it gave up, in which the next exchange
// first lets such a late reply arrive and drops it. Channels without a window pay one atomic load.
struct LateWindow {
    io_device *handle = nullptr;
    timespec until{};
};
constexpr int kLateWindows = 8;
pthread_mutex_t g_late_lock = PTHREAD_MUTEX_INITIALIZER;
LateWindow g_late[kLateWindows];     // under g_late_lock
std::atomic<int> g_late_windows{0};  // windows in use

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void open_late_window(io_device *handle, int timeout_ms) {
    const timespec until = deadline_after(timeout_ms);
    pthread_mutex_lock(&g_late_lock);
    LateWindow *free_slot = nullptr;
    LateWindow *oldest = &g_late[0];
    for (LateWindow &w : g_late) {
        if (w.handle == handle || (w.handle == nullptr && free_slot == nullptr)) {
            free_slot = &w;
            if (w.handle == handle) {
                break;
            }
        }
        if (before(w.until, oldest->until)) {
            oldest = &w;
        }
    }
    LateWindow *slot = free_slot != nullptr ? free_slot : oldest;
    if (slot->handle == nullptr) {
        g_late_windows.fetch_add(1);
    }
    slot->handle = handle;
    slot->until = until;
    pthread_mutex_unlock(&g_late_lock);
}

// Closes the handle's window; true with its end in `until` when it was still open. Windows that
// have ended are closed on the way, so that the count falls back to 0 once every window is over.
bool take_late_window(io_device *handle, timespec *until) {
    if (g_late_windows.load() == 0) {
        return false;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool open = false;
    pthread_mutex_lock(&g_late_lock);
    for (LateWindow &w : g_late) {
        if (w.handle == nullptr) {
            continue;
        }
        const bool ended = !before(now, w.until);
        if (w.handle == handle && !ended) {
            *until = w.until;
            open = true;
        }
        if (w.handle == handle || ended) {
            w.handle = nullptr;
            g_late_windows.fetch_sub(1);
        }
    }
    pthread_mutex_unlock(&g_late_lock);
    return open;
}

// Lets a late reply to the exchange that timed out arrive, until the window's end, and drops it
// with whatever follows it at once; the write's flush then finds the channel quiet.
void drop_late_reply(io_device *handle, const timespec &until, Reply &scratch) {
    constexpr int kFollowMs = 10;
    int wait = milliseconds_until(until);
    while (wait > 0) {
        bool arrived = false;
        io_read_within(handle, scratch.data, scratch.capacity, wait, &arrived);
        if (!arrived) {
            return;
        }
        wait = std::min(kFollowMs, milliseconds_until(until));
    }
}

}  // namespace

void expect_late_reply(io_device *handle, int timeout_ms) {
    if (handle != nullptr) {
        open_late_window(handle, timeout_ms);
    }
}

Transport exchange(io_device *handle, const Request &request, Reply &reply) {
    reply.received = 0;
    if (handle == nullptr) {
        return Transport::WriteFailed;
    }
    // A framed request is built one byte into its storage, leaving room for a HID report ID in front.
    std::uint8_t stack_frame[kStackFrame + 1];
    MallocPtr<std::uint8_t> heap_frame;
    std::uint8_t *framed = nullptr;
    int out_length = request.length;
    if (request.kind != FrameKind::Raw) {
        framed = stack_frame;
        const std::size_t needed = frame_size(request);
        if (needed == 0) {
            return Transport::BuildFailed;
        }
        if (needed > kStackFrame) {
            heap_frame.reset(static_cast<std::uint8_t *>(std::malloc(needed + 1)));
            framed = heap_frame.get();
        }
        const long built = framed != nullptr ? build(request, framed + 1, needed) : -1;
        if (built < 0) {
            return Transport::BuildFailed;
        }
        out_length = static_cast<int>(built);
    } else if (request.payload == nullptr || out_length <= 0) {
        return Transport::BuildFailed;
    }
    // A Kb4n reply is read one byte into its storage, where its unpacked form has it.
    const bool kb4n = request.kind == FrameKind::Kb4nPlain || request.kind == FrameKind::Kb4nEnciphered;
    if (kb4n && reply.capacity < kKb4nReplyCapacity) {
        return Transport::BadFrame;
    }
    {
        ExchangeLock lock(handle);
        if (timespec until{}; take_late_window(handle, &until)) {
            drop_late_reply(handle, until, reply);
        }
        const int written = framed != nullptr ? io_send_after_room(handle, framed, out_length)
                                              : io_send(handle, request.payload, out_length);
        if (written <= 0) {
            return Transport::WriteFailed;
        }
        if (!request.await_reply) {
            return Transport::Ok;
        }
        int timeout = request.timeout_ms;
        const timespec deadline = request.unsolicited != nullptr ? deadline_after(timeout) : timespec{};
        for (;;) {
            bool arrived = false;
            reply.received =
                kb4n ? io_read_within_after_room(handle, reply.data, reply.capacity, timeout, &arrived)
                     : io_read_within(handle, reply.data, reply.capacity, timeout, &arrived);
            if (!arrived) {
                open_late_window(handle, request.timeout_ms);
                return Transport::NoReply;
            }
            if (request.unsolicited == nullptr || reply.received <= 0) {
                break;
            }
            reply.received -= drop_unsolicited(request.unsolicited, io_hid_report_mode(handle),
                                               reply.data + (kb4n ? 1 : 0), reply.received);
            if (reply.received > 0) {
                break;
            }
            timeout = milliseconds_until(deadline);
            if (timeout <= 0) {
                open_late_window(handle, request.timeout_ms);
                return Transport::NoReply;
            }
        }
    }
    if (reply.received <= 0) {
        reply.received = 0;
        return Transport::ReadFailed;
    }
    return unpack(request.kind, reply) ? Transport::Ok : Transport::BadFrame;
}

}  // namespace torvi
