// USB channel: one USB interface reached through the character device node of its kernel driver,
// with a receive thread per open channel and the process-wide list of open channels, which keeps
// the hot-plug monitor running while it is not empty.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "TorviPeripheral.h"
#include "core/netlink.h"
#include "core/sync.h"
#include "core/usbapi.h"
#include "core/utils.h"
#include "internal.h"

namespace {

constexpr const char *kTag = "usbapi";
constexpr std::size_t kReadSize = 2048;
constexpr int kQueueLimit = 100;
constexpr int kFirstCapacity = 128;
// A write fails when the node takes no byte for this long (the kernel's own bound on a HID output
// report); it waits for room in slices of kWriteWaitSliceMs.
constexpr int kWriteStallMs = 5000;
constexpr int kWriteWaitSliceMs = 50;

// The receive queue's lock and the wake-up word its readers sleep on. Nothing takes the lock twice,
// so it is a plain mutex.
class QueueLock {
  public:
    QueueLock() { pthread_mutex_init(&mutex_, nullptr); }
    ~QueueLock() { pthread_mutex_destroy(&mutex_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    // Announces a change to the sleepers, the lock held; true when one sleeps, to be woken by
    // wake_all after the lock is released.
    bool announce_locked() { return word_.announce_locked(); }
    void wake_all() { word_.wake_all(); }
    // Sleeps once, the lock held once by the caller and released meanwhile, until the monotonic
    // deadline (null: none): 0 woken, ETIMEDOUT expired, another code on error.
    int wait_until(const timespec *deadline) {
        const std::uint32_t seen = word_.enter_locked();
        unlock();
        const int rc = word_.sleep(seen, deadline);
        lock();
        word_.leave_locked();
        return rc;
    }

  private:
    pthread_mutex_t mutex_;
    torvi::WakeWord word_;
};

}  // namespace

struct usbapi_device {
    std::atomic<int> fd{-1};
    usbapi_info *info = nullptr;
    pthread_t thread{};
    bool thread_started = false;  // until joined
    QueueLock lock;               // guards the receive queue; its condition announces chunks and the close
    int pipe_rd = -1;
    int pipe_wr = -1;
    std::recursive_mutex close_lock;  // serialises the closes of the channel
    std::atomic<int> closed{0};
    rx_chunk *queue = nullptr;
    rx_chunk *tail = nullptr;
    // Changed under lock; read without it by a flush that finds nothing to discard.
    std::atomic<int> queued{0};
    // Chunks read and released, kept for the receive thread's next reads (under lock).
    rx_chunk *spare = nullptr;
    int spares = 0;
    // Writers inside a write or write wait; a close that finds any leaves fd to the last of them,
    // so that a descriptor is never closed under a running call. Counted without a lock: a writer
    // counts itself in before it looks at closed, the close sets closed before it looks at the count.
    std::atomic<int> fd_users{0};
    std::atomic<bool> close_pending{false};
    // The application's reference and the unplug handler's while it closes the channel; the
    // channel is released when the last one is dropped.
    std::atomic<int> refs{1};
};

namespace {

// The open channels; the monitor runs while count is above 0.
struct OpenList {
    std::recursive_mutex mutex;
    int capacity = 0;
    int count = -1;
    usbapi_device **slots = nullptr;
};

OpenList &open_list() {
    static auto *instance = new OpenList;
    return *instance;
}

// Start and stop of the monitor follow the open-channel count. They run outside the list mutex and
// the close locks, because the monitor thread takes those in usb_plugout and a stop waits for that
// thread; the monitor thread itself never waits for this lock (another thread that holds it sees
// the dirty flag and brings the monitor in line with the count).
std::mutex g_monitor_control;
std::atomic<bool> g_monitor_dirty{false};

// The monitor's plug-out callback: closes the channels of the removed device.
void close_unplugged(int bus, int device, const char * /*name*/) {
    usb_plugout(bus, device);
}

void update_monitor() {
    g_monitor_dirty.store(true);
    bool on_monitor = torvi::linux_netlink_on_monitor_thread();
    for (;;) {
        if (on_monitor) {
            if (!g_monitor_control.try_lock()) {
                return;
            }
        } else {
            g_monitor_control.lock();
        }
        while (g_monitor_dirty.exchange(false)) {
            bool wanted = false;
            {
                std::lock_guard guard(open_list().mutex);
                wanted = open_list().count > 0;
            }
            if (wanted) {
                // In force whoever starts the monitor and whatever plugout_cb holds meanwhile.
                torvi::linux_netlink_set_channel_plugout(close_unplugged);
                linux_netlink_start_monitor(nullptr, close_unplugged);
            } else {
                linux_netlink_stop_monitor();
            }
        }
        g_monitor_control.unlock();
        if (!g_monitor_dirty.load()) {
            return;
        }
    }
}

void free_endpoint_copy(usbapi_endpoint *endpoint) {
    std::free(endpoint);
}

usbapi_endpoint *copy_endpoint(const usbapi_endpoint *endpoint, bool &failed) {
    if (endpoint == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<usbapi_endpoint *>(std::malloc(sizeof(usbapi_endpoint)));
    if (copy == nullptr) {
        failed = true;
        return nullptr;
    }
    *copy = *endpoint;
    return copy;
}

char *copy_text(const char *text, bool &failed) {
    if (text == nullptr) {
        return nullptr;
    }
    char *copy = ::strdup(text);
    if (copy == nullptr) {
        failed = true;
    }
    return copy;
}

void free_info(usbapi_info *info) {
    if (info == nullptr) {
        return;
    }
    std::free(info->node);
    std::free(info->serial);
    std::free(info->manufacturer);
    std::free(info->product);
    free_endpoint_copy(info->in_endpoint);
    free_endpoint_copy(info->out_endpoint);
    std::free(info);
}

usbapi_endpoint *endpoint_from(const usb_endpoint *endpoint) {
    auto *result = static_cast<usbapi_endpoint *>(std::calloc(1, sizeof(usbapi_endpoint)));
    if (result != nullptr) {
        result->address = static_cast<uint8_t>(endpoint->address);
        result->attributes = static_cast<uint8_t>(endpoint->attributes);
        result->max_packet = static_cast<uint16_t>(endpoint->max_packet);
        result->interval = static_cast<uint8_t>(endpoint->interval);
    }
    return result;
}

// "3.10" read as a decimal number, times 100, truncated: 310.
uint16_t revision_number(const char *revision) {
    if (revision == nullptr) {
        return 0;
    }
    // The listing gives the revision with two decimals ("2.01"), which double precision holds only
    // approximately (2.01 * 100 is 200.99999999999997): a margin far below a hundredth keeps the
    // truncation from losing the last decimal the device gave.
    double value = std::strtod(revision, nullptr) * 100.0 + 1e-6;
    if (!(value > -1.0 && value < 65536.0)) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<int>(value));
}

// A chunk and the bytes of one read from the node are one allocation; chunks are reused.
constexpr int kSpareLimit = 8;

rx_chunk *new_chunk() {
    auto *chunk = static_cast<rx_chunk *>(std::malloc(sizeof(rx_chunk) + kReadSize));
    if (chunk != nullptr) {
        chunk->data = reinterpret_cast<uint8_t *>(chunk + 1);
        chunk->length = 0;
        chunk->next = nullptr;
    }
    return chunk;
}

void free_chunks(rx_chunk *chunk) {
    while (chunk != nullptr) {
        rx_chunk *next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
}

// Keeps a chunk that was read or dropped for a later read of the receive thread; the caller holds
// the queue lock.
void recycle(usbapi_device *device, rx_chunk *chunk) {
    if (device->spares >= kSpareLimit) {
        std::free(chunk);
        return;
    }
    chunk->next = device->spare;
    device->spare = chunk;
    ++device->spares;
}

// A spare chunk, or null when none is kept; the caller holds the queue lock.
rx_chunk *take_spare(usbapi_device *device) {
    rx_chunk *chunk = device->spare;
    if (chunk != nullptr) {
        device->spare = chunk->next;
        chunk->next = nullptr;
        --device->spares;
    }
    return chunk;
}

// The oldest chunk off the queue; the caller holds the queue lock.
rx_chunk *pop(usbapi_device *device) {
    rx_chunk *chunk = device->queue;
    if (chunk != nullptr) {
        device->queue = chunk->next;
        if (device->queue == nullptr) {
            device->tail = nullptr;
        }
        device->queued.store(device->queued.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        chunk->next = nullptr;
    }
    return chunk;
}

// Takes the node for a call that uses it; -1 when the channel is closed.
void release_fd(usbapi_device *device);

int acquire_fd(usbapi_device *device) {
    device->fd_users.fetch_add(1);
    const int fd = device->closed.load() == 0 ? device->fd.load() : -1;
    if (fd < 0) {
        release_fd(device);
    }
    return fd;
}

// Closes the node once no call uses it any more, when a close asked for it.
void close_fd_when_unused(usbapi_device *device) {
    if (device->fd_users.load() == 0 && device->close_pending.exchange(false)) {
        const int fd = device->fd.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void release_fd(usbapi_device *device) {
    if (device->fd_users.fetch_sub(1) == 1 && device->close_pending.load()) {
        close_fd_when_unused(device);
    }
}

void join_receive_thread(usbapi_device *device) {
    if (device->thread_started) {
        pthread_join(device->thread, nullptr);
        device->thread_started = false;
    }
}

void destroy_device(usbapi_device *device) {
    join_receive_thread(device);
    int fd = device->fd.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    for (int *end : {&device->pipe_rd, &device->pipe_wr}) {
        if (*end >= 0) {
            ::close(*end);
            *end = -1;
        }
    }
    free_chunks(device->queue);
    free_chunks(device->spare);
    free_info(device->info);
    delete device;
}

void unref(usbapi_device *device) {
    if (device->refs.fetch_sub(1) == 1) {
        destroy_device(device);
    }
}

usbapi_device *new_usbapi_device() {
    auto *device = new (std::nothrow) usbapi_device;
    if (device == nullptr) {
        TORVI_LOGE(kTag, "calloc failed!");
    }
    return device;
}

// Queues a chunk the receive thread has filled and gives back a spare one for its next read (or
// null). Waiting readers are woken after the lock is released, so that they do not wake only to wait
// for it.
rx_chunk *append_chunk(usbapi_device *device, rx_chunk *chunk) {
    chunk->next = nullptr;
    rx_chunk *next = nullptr;
    bool wake = false;
    {
        std::lock_guard guard(device->lock);
        const bool was_empty = device->queue == nullptr;
        if (device->queued.load(std::memory_order_relaxed) >= kQueueLimit && device->queue != nullptr) {
            recycle(device, pop(device));
        }
        if (device->tail == nullptr) {
            device->queue = chunk;
        } else {
            device->tail->next = chunk;
        }
        device->tail = chunk;
        device->queued.store(device->queued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        next = take_spare(device);
        wake = was_empty && device->lock.announce_locked();
    }
    if (wake) {
        // Every waiting reader looks at the head chunk without taking it, so all of them wake.
        device->lock.wake_all();
    }
    return next;
}

// Wakes every reader sleeping on the queue, for it to look at the channel again.
void wake_readers(usbapi_device *device) {
    bool wake = false;
    {
        std::lock_guard guard(device->lock);
        wake = device->lock.announce_locked();
    }
    if (wake) {
        device->lock.wake_all();
    }
}

// Writes the whole length to the node (opened non-blocking), waiting for room while it would block;
// -1 once the node took nothing for kWriteStallMs, or the channel closed meanwhile. A printer-class
// node whose printer stopped taking data blocks its writer without limit in the kernel, which would
// hold the caller, and the print lock of a printout, for ever.
int write_bounded(usbapi_device *device, int fd, const uint8_t *data, int length) {
    const uint8_t *at = data;
    int left = length;
    timespec stalled_at = torvi::deadline_after(kWriteStallMs);
    while (left > 0) {
        const ssize_t written = ::write(fd, at, static_cast<std::size_t>(left));
        if (written > 0) {
            at += written;
            left -= static_cast<int>(written);
            stalled_at = torvi::deadline_after(kWriteStallMs);
            continue;
        }
        if (written == 0 || (errno != EINTR && errno != EAGAIN)) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        const int wait_ms = torvi::milliseconds_until(stalled_at);
        if (wait_ms == 0 || device->closed.load() != 0) {
            TORVI_LOGE(kTag, "write stalled, %d of %d bytes left", left, length);
            return -1;
        }
        // Short waits, so that a close during the wait ends it soon.
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, std::min(wait_ms, kWriteWaitSliceMs));
    }
    return length;
}

void read_thread(usbapi_device *device) {
    if (device == nullptr || device->info == nullptr) {
        TORVI_LOGE(kTag, "Invalid parameter!");
        return;
    }
    if (device->info->in_endpoint == nullptr) {
        TORVI_LOGE(kTag, "Input endpoint not exist!");
        return;
    }
    // The chunk the next read fills, taken before the read so that the bytes are copied only once.
    rx_chunk *chunk = nullptr;
    // After the device goes away its node reports a hang-up or an error for ever: it is no longer
    // watched, what was queued stays, and the thread waits for the close.
    bool watch_node = true;
    while (device->closed.load() == 0 && device->fd.load() != -1) {
        pollfd fds[2] = {{device->pipe_rd, POLLIN, 0}, {device->fd.load(), POLLIN, 0}};
        if (::poll(fds, watch_node ? 2 : 1, -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (!watch_node || fds[1].revents == 0) {
            continue;
        }
        bool gone = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if ((fds[1].revents & POLLIN) != 0) {
            if (chunk == nullptr) {
                chunk = new_chunk();
            }
            ssize_t got = chunk != nullptr ? ::read(fds[1].fd, chunk->data, kReadSize) : -1;
            if (got > 0) {
                chunk->length = static_cast<int>(got);
                chunk = append_chunk(device, chunk);
                continue;
            }
            if (got < 0 && errno != EINTR && errno != EAGAIN && chunk != nullptr) {
                gone = true;
            }
        }
        if (gone) {
            watch_node = false;
        }
    }
    std::free(chunk);
    // A close that ended the loop wakes the readers itself once the node is given up, so that a
    // reader woken by the close finds the channel wholly closed.
    if (device->closed.load() == 0) {
        wake_readers(device);
    }
}

void *run_read_thread(void *device) {
    read_thread(static_cast<usbapi_device *>(device));
    return nullptr;
}

// Closes a channel (application close or unplug); the channel stays allocated.
void usbapi_force_close(usbapi_device *device) {
    bool last_closed = false;
    {
        std::lock_guard close_guard(device->close_lock);
        if (device->closed.load() != 0) {
            return;
        }
        device->closed.store(1);
        OpenList &list = open_list();
        {
            std::lock_guard list_guard(list.mutex);
            if (list.count > 0) {
                for (int i = 0; i < list.capacity; ++i) {
                    if (list.slots[i] == device) {
                        list.slots[i] = nullptr;
                        --list.count;
                        break;
                    }
                }
                if (list.count == 0) {
                    std::free(list.slots);
                    list.slots = nullptr;
                    list.capacity = 0;
                    last_closed = true;
                }
            }
        }
        char byte = 1;
        if (device->pipe_wr >= 0 && ::write(device->pipe_wr, &byte, 1) != 1) {
            TORVI_LOGE(kTag, "control pipe signal failed!");
        }
        join_receive_thread(device);
        device->close_pending.store(true);
        close_fd_when_unused(device);
        for (int *end : {&device->pipe_rd, &device->pipe_wr}) {
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
        }
    }
    // Readers waiting on the queue see the closed flag, even if the receive thread ended early.
    wake_readers(device);
    if (last_closed) {
        update_monitor();
    }
}

// Puts an open channel into the first empty slot of the open-channel list; true when it is the
// first open channel.
bool register_channel(usbapi_device *device) {
    OpenList &list = open_list();
    std::lock_guard guard(list.mutex);
    if (list.count < 0) {
        list.count = 0;
    }
    bool first = false;
    if (list.count == 0 || list.slots == nullptr) {
        std::free(list.slots);
        list.capacity = kFirstCapacity;
        list.slots = static_cast<usbapi_device **>(std::calloc(kFirstCapacity, sizeof(usbapi_device *)));
        if (list.slots == nullptr) {
            list.capacity = 0;
            return false;
        }
        first = true;
    }
    int free_slot = -1;
    for (int i = 0; i < list.capacity; ++i) {
        if (list.slots[i] == nullptr) {
            free_slot = i;
            break;
        }
    }
    if (free_slot < 0) {
        if (list.capacity < 1 || list.capacity > std::numeric_limits<int>::max() / 2) {
            return first;
        }
        int capacity = list.capacity * 2;
        auto *slots = static_cast<usbapi_device **>(
            std::calloc(static_cast<unsigned>(capacity), sizeof(usbapi_device *)));
        if (slots == nullptr) {
            return first;
        }
        std::copy_n(list.slots, list.capacity, slots);
        std::free(list.slots);
        free_slot = list.capacity;
        list.slots = slots;
        list.capacity = capacity;
    }
    list.slots[free_slot] = device;
    ++list.count;
    return first;
}

int wait_result(usbapi_device *device) {
    if (device->queue != nullptr) {
        return device->queue->length;
    }
    return device->closed.load() != 0 ? -1 : 0;
}

// The wait of usbapi_pollin, with the queue lock held once by the caller.
int wait_locked(usbapi_device *device, int timeout) {
    auto ready = [device] { return device->queue != nullptr || device->closed.load() != 0; };
    if (ready()) {
        return wait_result(device);
    }
    if (timeout == -1) {
        while (!ready()) {
            if (device->lock.wait_until(nullptr) != 0) {
                return -1;
            }
        }
        return wait_result(device);
    }
    if (timeout < 1) {
        return 0;
    }
    // One deadline for the whole wait: a wake-up whose chunk another reader took never extends it.
    const timespec deadline = torvi::deadline_after(timeout);
    for (;;) {
        int rc = device->lock.wait_until(&deadline);
        if (ready()) {
            return wait_result(device);
        }
        if (rc == ETIMEDOUT) {
            return 0;
        }
        if (rc != 0) {
            return -1;
        }
    }
}

// Opens the first listed interface of the device with these IDs (and of this class); a failed open
// is not followed by other attempts.
usbapi_device *open_first(int vendor_id, int product_id, bool by_class, int interface_class) {
    usbapi_info *list = usbapi_enumerate(vendor_id, product_id);
    usbapi_device *device = nullptr;
    for (const usbapi_info *entry = list; entry != nullptr; entry = entry->next) {
        if (entry->vendor_id == vendor_id && entry->product_id == product_id &&
            (!by_class || entry->interface_class == interface_class)) {
            device = usbapi_open(entry);
            break;
        }
    }
    usbapi_free_enumeration(list);
    return device;
}

}  // namespace

namespace torvi {

usbapi_info *usbapi_enumerate_in(const usb_device *devices, int vendor_id, int product_id) {
    usbapi_info *first = nullptr;
    usbapi_info **link = &first;
    bool filtered = vendor_id != 0 || product_id != 0;
    for (const usb_device *device = devices; device != nullptr; device = device->next) {
        if (filtered && (device->vendor_id != vendor_id || device->product_id != product_id)) {
            continue;
        }
        if (device->configs == nullptr) {
            continue;
        }
        bool failed = false;
        for (int c = 0; c < device->config_count && !failed; ++c) {
            const usb_config *config = device->configs[c];
            if (config == nullptr) {
                break;
            }
            if (config->interfaces == nullptr) {
                continue;
            }
            for (int i = 0; i < config->interface_count; ++i) {
                const usb_interface *interface = config->interfaces[i];
                if (interface == nullptr) {
                    break;
                }
                auto *info = static_cast<usbapi_info *>(std::calloc(1, sizeof(usbapi_info)));
                if (info == nullptr) {
                    TORVI_LOGE(kTag, "calloc failed!");
                    failed = true;
                    break;
                }
                info->node = copy_text(interface->node, failed);
                info->vendor_id = static_cast<uint16_t>(device->vendor_id);
                info->product_id = static_cast<uint16_t>(device->product_id);
                info->serial = copy_text(device->serial, failed);
                info->revision = revision_number(device->revision);
                info->manufacturer = copy_text(device->manufacturer, failed);
                info->product = copy_text(device->product, failed);
                info->interface_number = interface->number;
                info->interface_class = interface->class_code;
                info->bus = device->bus;
                info->device = device->number;
                for (int e = 0; interface->endpoints != nullptr && e < interface->endpoint_count; ++e) {
                    const usb_endpoint *endpoint = interface->endpoints[e];
                    if (endpoint == nullptr) {
                        break;
                    }
                    if (endpoint->direction == 0x80 && info->in_endpoint == nullptr) {
                        info->in_endpoint = endpoint_from(endpoint);
                        failed = failed || info->in_endpoint == nullptr;
                    } else if (endpoint->direction == 0 && info->out_endpoint == nullptr) {
                        info->out_endpoint = endpoint_from(endpoint);
                        failed = failed || info->out_endpoint == nullptr;
                    }
                }
                if (failed) {
                    free_info(info);
                    TORVI_LOGE(kTag, "calloc failed!");
                    break;
                }
                *link = info;
                link = &info->next;
            }
        }
    }
    return first;
}

}  // namespace torvi

extern "C" {

TORVI_API usbapi_info *dup_usbapi_info(const usbapi_info *entry) {
    if (entry == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<usbapi_info *>(std::calloc(1, sizeof(usbapi_info)));
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = *entry;
    copy->next = nullptr;
    bool failed = false;
    copy->node = copy_text(entry->node, failed);
    copy->serial = copy_text(entry->serial, failed);
    copy->manufacturer = copy_text(entry->manufacturer, failed);
    copy->product = copy_text(entry->product, failed);
    copy->in_endpoint = copy_endpoint(entry->in_endpoint, failed);
    copy->out_endpoint = copy_endpoint(entry->out_endpoint, failed);
    if (failed) {
        free_info(copy);
        return nullptr;
    }
    return copy;
}

TORVI_API void usbapi_free_enumeration(usbapi_info *list) {
    while (list != nullptr) {
        usbapi_info *next = list->next;
        free_info(list);
        list = next;
    }
}

TORVI_API usbapi_info *usbapi_enumerate(int vendor_id, int product_id) {
    usb_device *devices = get_usb_devices();
    if (devices == nullptr) {
        return nullptr;
    }
    usbapi_info *first = torvi::usbapi_enumerate_in(devices, vendor_id, product_id);
    free_usb_devices(devices);
    return first;
}

TORVI_API usbapi_device *usbapi_open(const usbapi_info *entry) {
    if (entry == nullptr || entry->node == nullptr) {
        return nullptr;
    }
    usbapi_device *device = new_usbapi_device();
    if (device == nullptr) {
        return nullptr;
    }
    device->info = dup_usbapi_info(entry);
    if (device->info == nullptr) {
        destroy_device(device);
        return nullptr;
    }
    // Non-blocking, so that a write to a device that takes nothing can be bounded (write_bounded);
    // the receive thread reads only what poll reported.
    device->fd.store(::open(device->info->node, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (device->fd.load() < 0) {
        destroy_device(device);
        return nullptr;
    }
    int pipe_fds[2] = {-1, -1};
    bool pipe_ok = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
    if (pipe_ok) {
        device->pipe_rd = pipe_fds[0];
        device->pipe_wr = pipe_fds[1];
        int flags = ::fcntl(device->pipe_wr, F_GETFL);
        pipe_ok = flags >= 0 && ::fcntl(device->pipe_wr, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (!pipe_ok) {
        TORVI_LOGE(kTag, "create pipe failed!");
        destroy_device(device);
        return nullptr;
    }
    if (register_channel(device)) {
        update_monitor();
    }
    bool started = false;
    {
        // The unplug handler may already see the channel in the list; it reads the thread handle
        // under the close lock.
        std::lock_guard guard(device->close_lock);
        started = pthread_create(&device->thread, nullptr, run_read_thread, device) == 0;
        device->thread_started = started;
    }
    if (!started) {
        // Without its receive thread the channel could never deliver data nor wake a waiting reader.
        usbapi_force_close(device);
        unref(device);
        return nullptr;
    }
    return device;
}

TORVI_API usbapi_device *usbapi_open_vid_pid_class(int vendor_id, int product_id, int interface_class) {
    return open_first(vendor_id, product_id, true, interface_class);
}

TORVI_API usbapi_device *usbapi_open_vid_pid(int vendor_id, int product_id) {
    return open_first(vendor_id, product_id, false, 0);
}

TORVI_API void usbapi_close(usbapi_device *device) {
    if (device == nullptr) {
        return;
    }
    usbapi_force_close(device);
    unref(device);
}

TORVI_API int usbapi_isOpen(usbapi_device *device) {
    return torvi::usb_is_open(device);
}

}  // extern "C"

int torvi::usb_is_open(usbapi_device *device) {
    if (device == nullptr) {
        return 0;
    }
    // Closing sets closed before it gives up the node, so these two reads need no lock.
    return device->closed.load() == 0 && device->fd.load() != -1 ? 1 : 0;
}

bool torvi::usb_close_if_gone(usbapi_device *device) {
    if (device == nullptr || device->closed.load() != 0) {
        return false;
    }
    const int fd = acquire_fd(device);
    if (fd < 0) {
        return false;
    }
    // No events asked for: only a hang-up or an error is reported, and nothing is read.
    pollfd node{fd, 0, 0};
    const bool gone = ::poll(&node, 1, 0) > 0 && (node.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    release_fd(device);
    if (gone) {
        usbapi_force_close(device);
    }
    return gone;
}

int torvi::usb_write(usbapi_device *device, const uint8_t *data, int length) {
    if (device == nullptr || device->closed.load() != 0 || device->fd.load() < 0) {
        return -1;
    }
    // A negative length writes nothing: taken as a size it would send whatever memory follows data.
    if (length <= 0 || data == nullptr) {
        return 0;
    }
    if (device->info->out_endpoint == nullptr) {
        // Logged under the exported name the write is made through.
        ::log_e(kTag, "Output endpoint not exist! in func:%s line:%d", "usbapi_write_timeout", __LINE__);
        return -1;
    }
    int fd = acquire_fd(device);
    if (fd < 0) {
        return -1;
    }
    const int written = write_bounded(device, fd, data, length);
    release_fd(device);
    return written;
}

extern "C" {

TORVI_API int usbapi_write_timeout(usbapi_device *device, const uint8_t *data, int length, int timeout) {
    (void)timeout;
    return torvi::usb_write(device, data, length);
}

TORVI_API int usbapi_write(usbapi_device *device, const uint8_t *data, int length) {
    return torvi::usb_write(device, data, length);
}

TORVI_API int usbapi_pollin(usbapi_device *device, int timeout) {
    if (device == nullptr) {
        return -1;
    }
    std::lock_guard guard(device->lock);
    return wait_locked(device, timeout);
}

TORVI_API int usbapi_read_timeout(usbapi_device *device, uint8_t *buffer, unsigned int size, int timeout) {
    return torvi::usb_read_within(device, buffer, size, timeout);
}

}  // extern "C"

int torvi::usb_read_within(usbapi_device *device, uint8_t *buffer, unsigned int size, int timeout) {
    if (device == nullptr) {
        return -1;
    }
    // The wait and the collection under one hold of the lock.
    std::lock_guard guard(device->lock);
    if (size == 0 || buffer == nullptr) {
        // Nothing is taken, but a closed channel with nothing left to read still reports its close.
        return wait_result(device) < 0 ? -1 : 0;
    }
    int waiting = wait_locked(device, timeout);
    if (waiting <= 0) {
        return waiting;
    }
    unsigned int placed = 0;
    while (device->queue != nullptr && placed < size) {
        rx_chunk *chunk = pop(device);
        auto length = static_cast<unsigned int>(chunk->length);
        unsigned int take = length < size - placed ? length : size - placed;
        std::memcpy(buffer + placed, chunk->data, take);
        placed += take;
        recycle(device, chunk);
    }
    return static_cast<int>(placed);
}

extern "C" {

TORVI_API int usbapi_read(usbapi_device *device, uint8_t *buffer, unsigned int size) {
    return torvi::usb_read_within(device, buffer, size, 0);
}

TORVI_API int usbapi_pollout(usbapi_device *device, int timeout) {
    if (device == nullptr || device->closed.load() != 0 || device->fd.load() < 0) {
        return -1;
    }
    if (device->info->out_endpoint == nullptr) {
        TORVI_LOGE(kTag, "Output endpoint not exist!");
        return -1;
    }
    int fd = acquire_fd(device);
    if (fd < 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    int result = 0;
    for (;;) {
        int wait_ms = -1;
        if (timeout >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd node{fd, POLLOUT, 0};
        result = ::poll(&node, 1, wait_ms);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    release_fd(device);
    return result > 0 ? 1 : result;
}

TORVI_API void usbapi_flush(usbapi_device *device) {
    torvi::usb_flush(device);
}

}  // extern "C"

void torvi::usb_flush(usbapi_device *device) {
    // Every request's write flushes first; an empty queue needs no lock to stay empty.
    if (device == nullptr || device->queued.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard guard(device->lock);
    while (device->queue != nullptr) {
        recycle(device, pop(device));
    }
}

extern "C" {

TORVI_API usbapi_info *usbapi_getinfo(usbapi_device *device) {
    return device == nullptr ? nullptr : device->info;
}

TORVI_API int usbapi_fd(usbapi_device *device) {
    return device == nullptr ? -1 : device->fd.load();
}

TORVI_API int usb_plugout(int bus, int device) {
    OpenList &list = open_list();
    std::unique_lock guard(list.mutex);
    for (int i = 0; i < list.capacity; ++i) {
        usbapi_device *channel = list.slots[i];
        if (channel == nullptr || channel->info->bus != bus || channel->info->device != device) {
            continue;
        }
        // The application may close and release the channel meanwhile; this reference keeps it
        // allocated until the close here is done.
        channel->refs.fetch_add(1);
        guard.unlock();
        usbapi_force_close(channel);
        unref(channel);
        guard.lock();
    }
    return 0;
}

}  // extern "C"
