// The shared request/reply path: family handle slots and the one exchange every family uses.
#include "core/exchange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/sync.h"
#include "internal.h"

namespace torvi {

struct FamilySlot::Held {
    io_device *handle;
    int uses;
    bool forgotten;
};

namespace {

class SlotLock {
  public:
    explicit SlotLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~SlotLock() { pthread_mutex_unlock(mutex_); }
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

}  // namespace

FamilySlot::FamilySlot() {
    init_recursive_mutex(&mutex_);
}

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
        SlotLock lock(&mutex_);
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
        SlotLock lock(&mutex_);
        Held *held = current_;
        if (held != nullptr) {
            if (io_isOpen(held->handle) != 0) {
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
        SlotLock lock(&mutex_);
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
        SlotLock lock(&mutex_);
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
    explicit ExchangeLock(io_device *handle) : handle_(handle) { io_lock(handle_); }
    ~ExchangeLock() { io_unlock(handle_); }
    ExchangeLock(const ExchangeLock &) = delete;
    ExchangeLock &operator=(const ExchangeLock &) = delete;

  private:
    io_device *handle_;
};

ByteBufferPtr build(const Request &request) {
    switch (request.kind) {
        case FrameKind::Kb4nPlain:
        case FrameKind::Kb4nEnciphered:
            return ByteBufferPtr(Kb4nPro_Package(request.kind == FrameKind::Kb4nEnciphered ? 1 : 0,
                                                 request.address, request.command, request.payload,
                                                 request.length));
        case FrameKind::Kesp:
            if (request.length < 0) {
                return nullptr;
            }
            return ByteBufferPtr(KespPro_Package(static_cast<unsigned int>(request.address),
                                                 static_cast<unsigned int>(request.command), request.param,
                                                 request.param_byte, request.payload,
                                                 static_cast<unsigned int>(request.length)));
        case FrameKind::Raw:
            break;
    }
    return nullptr;
}

bool unpack(FrameKind kind, Reply &reply) {
    const auto received = static_cast<unsigned int>(reply.received);
    switch (kind) {
        case FrameKind::Kb4nPlain:
        case FrameKind::Kb4nEnciphered: {
            MallocPtr<std::uint8_t> unpacked(
                Kb4nPro_Unpackage(kind == FrameKind::Kb4nEnciphered ? 1 : 0, reply.data, received));
            if (!unpacked || reply.capacity < kKb4nReplyCapacity) {
                return false;
            }
            std::memcpy(reply.data, unpacked.get(), kKb4nReplyCapacity);
            return true;
        }
        case FrameKind::Kesp: {
            MallocPtr<std::uint8_t> unpacked(KespPro_Unpackage(reply.data, reply.received));
            if (!unpacked) {
                return false;
            }
            std::memcpy(reply.data, unpacked.get(), received);
            return true;
        }
        case FrameKind::Raw:
            return true;
    }
    return false;
}

}  // namespace

Transport exchange(io_device *handle, const Request &request, Reply &reply) {
    reply.received = 0;
    const std::uint8_t *out = request.payload;
    int out_length = request.length;
    ByteBufferPtr frame;
    if (request.kind != FrameKind::Raw) {
        frame = build(request);
        if (!frame) {
            return Transport::BuildFailed;
        }
        out = frame->data;
        out_length = static_cast<int>(frame->size);
    } else if (out == nullptr || out_length <= 0) {
        return Transport::BuildFailed;
    }
    {
        ExchangeLock lock(handle);
        if (io_write(handle, out, out_length) <= 0) {
            return Transport::WriteFailed;
        }
        if (!request.await_reply) {
            return Transport::Ok;
        }
        if (io_pollin(handle, request.timeout_ms) <= 0) {
            return Transport::NoReply;
        }
        reply.received = io_read(handle, reply.data, reply.capacity);
    }
    if (reply.received <= 0) {
        reply.received = 0;
        return Transport::ReadFailed;
    }
    return unpack(request.kind, reply) ? Transport::Ok : Transport::BadFrame;
}

}  // namespace torvi
