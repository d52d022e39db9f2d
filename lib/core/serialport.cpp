// Serial port channel: a serial line in raw mode with one receive thread that queues what arrives.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/sync.h"
#include "core/utils.h"
#include "internal.h"

namespace {

constexpr const char *kTag = "SerialPort";
constexpr int kReadSize = 2048;  // one read from the line, so a chunk holds 1 to 2048 bytes
constexpr int kMaxChunks = 100;  // the queue drops its oldest chunk beyond this

struct SpeedCode {
    int bits_per_second;
    speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

// The line speeds the terminal interface knows; any other speed is refused by serialport_setInfo.
bool speed_code(int bits_per_second, speed_t *code) {
    for (const SpeedCode &s : kSpeeds) {
        if (s.bits_per_second == bits_per_second) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

int speed_bits_per_second(speed_t code) {
    for (const SpeedCode &s : kSpeeds) {
        if (s.code == code) {
            return s.bits_per_second;
        }
    }
    return 0;
}

// A chunk and the bytes of one read from the line are one allocation; chunks are reused.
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

void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The line's descriptor is read by callers on any thread while close gives it up: it is marked
// closed before it is released.
void close_fd(std::atomic<int> &fd) {
    const int line = fd.exchange(-1);
    if (line >= 0) {
        ::close(line);
    }
}

}  // namespace

struct serialport_device {
    std::atomic<int> fd{-1};
    serialport_info *info = nullptr;
    char *path = nullptr;
    termios saved_settings{};
    pthread_t thread{};
    bool thread_started = false;
    // Guards the queue; readers wait on cond (monotonic clock) under it.
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int control[2] = {-1, -1};  // read end watched by the receive thread, write end non-blocking
    std::atomic<int> closing{0};
    rx_chunk *queue = nullptr;  // oldest first
    rx_chunk *tail = nullptr;
    // Changed under lock; read without it by a flush that finds nothing to discard.
    std::atomic<int> queued{0};
    rx_chunk *spare = nullptr;  // chunks read and released, kept for the receive thread (under lock)
    int spares = 0;
    int readers = 0;  // calls reading the queue; close waits until they have left

    serialport_device() {
        torvi::init_recursive_mutex(&lock);
        torvi::init_monotonic_condition(&cond);
    }
    serialport_device(const serialport_device &) = delete;
    serialport_device &operator=(const serialport_device &) = delete;
    ~serialport_device() {
        free_chunks(queue);
        free_chunks(spare);
        std::free(info);
        std::free(path);
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&lock);
    }

    // Takes the oldest chunk off the queue; the caller holds lock.
    rx_chunk *pop() {
        rx_chunk *chunk = queue;
        if (chunk != nullptr) {
            queue = chunk->next;
            if (queue == nullptr) {
                tail = nullptr;
            }
            queued.store(queued.load(std::memory_order_relaxed) - 1, std::memory_order_release);
            chunk->next = nullptr;
        }
        return chunk;
    }

    // Keeps a chunk for a later read of the receive thread; the caller holds lock.
    void recycle(rx_chunk *chunk) {
        if (spares >= kSpareLimit) {
            std::free(chunk);
            return;
        }
        chunk->next = spare;
        spare = chunk;
        ++spares;
    }

    // A spare chunk, or null; the caller holds lock.
    rx_chunk *take_spare() {
        rx_chunk *chunk = spare;
        if (chunk != nullptr) {
            spare = chunk->next;
            chunk->next = nullptr;
            --spares;
        }
        return chunk;
    }
};

namespace {

class QueueLock {
  public:
    explicit QueueLock(serialport_device *device) : lock_(&device->lock) { pthread_mutex_lock(lock_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    ~QueueLock() { pthread_mutex_unlock(lock_); }

  private:
    pthread_mutex_t *lock_;
};

// A reader counted in (readers, under the lock) leaves; a close waiting for the readers to leave is
// woken by the last one. The caller holds the lock.
void leave_locked(serialport_device *device) {
    if (--device->readers == 0 && device->closing.load() != 0) {
        pthread_cond_broadcast(&device->cond);
    }
}

// The wait of serialport_pollin, with the lock held once by the caller.
int wait_locked(serialport_device *device, int timeout, const timespec &deadline) {
    for (;;) {
        if (device->queue != nullptr) {
            return device->queue->length;
        }
        if (device->closing.load() != 0) {
            return -1;
        }
        if (timeout == -1) {
            pthread_cond_wait(&device->cond, &device->lock);
        } else if (timeout <= 0) {
            return 0;
        } else {
            const int waited = pthread_cond_timedwait(&device->cond, &device->lock, &deadline);
            if (waited == ETIMEDOUT && device->queue == nullptr && device->closing.load() == 0) {
                return 0;
            }
            if (waited != 0 && waited != ETIMEDOUT) {
                return -1;
            }
        }
    }
}

serialport_device *new_serialport_device() {
    auto *device = new (std::nothrow) serialport_device;
    if (device != nullptr) {
        device->info = static_cast<serialport_info *>(std::calloc(1, sizeof(serialport_info)));
        if (device->info == nullptr) {
            delete device;
            device = nullptr;
        }
    }
    if (device == nullptr) {
        TORVI_LOGE(kTag, "calloc failed!");
    }
    return device;
}

// The settings a line's attributes stand for, read back as serialport_getInfo reports them.
void info_from_attributes(const termios &t, serialport_info *info) {
    info->speed = speed_bits_per_second(cfgetispeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS6:
            info->data_bits = 6;
            break;
        case CS7:
            info->data_bits = 7;
            break;
        default:  // CS8, and CS5 which is recorded as 8
            info->data_bits = 8;
            break;
    }
    if ((t.c_cflag & CRTSCTS) != 0) {
        info->flow = 1;
    } else if ((t.c_iflag & IXON) != 0) {
        info->flow = 2;
    } else {
        info->flow = 0;
    }
    const bool parity = (t.c_cflag & PARENB) != 0;
    const bool odd = (t.c_cflag & PARODD) != 0;
    const bool checking = (t.c_iflag & INPCK) != 0;
    if (parity && !odd && checking) {
        info->parity = 2;
    } else if (parity && odd && checking) {
        info->parity = 3;
    } else if (!parity && (t.c_cflag & CSTOPB) == 0 && checking) {
        info->parity = 4;
    } else {
        info->parity = 0;
    }
    info->stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
}

// Appends one chunk the receive thread filled, dropping the oldest beyond the bound, and gives back a
// spare chunk for the next read (or null). A waiting reader is woken after the lock is released, so
// that it does not wake only to wait for it.
rx_chunk *enqueue(serialport_device *device, rx_chunk *chunk) {
    chunk->next = nullptr;
    rx_chunk *next = nullptr;
    bool was_empty = false;
    {
        QueueLock guard(device);
        was_empty = device->queue == nullptr;
        if (device->queued.load(std::memory_order_relaxed) >= kMaxChunks) {
            device->recycle(device->pop());
        }
        if (device->tail == nullptr) {
            device->queue = chunk;
        } else {
            device->tail->next = chunk;
        }
        device->tail = chunk;
        device->queued.store(device->queued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        next = device->take_spare();
    }
    if (was_empty) {
        pthread_cond_signal(&device->cond);
    }
    return next;
}

void read_thread(serialport_device *device) {
    if (device == nullptr) {
        TORVI_LOGE(kTag, "Invalid parameter!");
        return;
    }
    // The chunk the next read fills, so that the bytes are copied only once.
    rx_chunk *chunk = nullptr;
    pollfd watched[2] = {{device->control[0], POLLIN, 0}, {device->fd, POLLIN, 0}};
    while (device->closing.load() == 0 && device->fd >= 0) {
        if (::poll(watched, 2, -1) <= 0) {
            continue;
        }
        const short events = watched[1].revents;
        ssize_t got = 0;
        if ((events & POLLIN) != 0) {
            if (chunk == nullptr) {
                chunk = new_chunk();
            }
            if (chunk != nullptr) {
                got = ::read(device->fd, chunk->data, kReadSize);
                if (got > 0) {
                    chunk->length = static_cast<int>(got);
                    chunk = enqueue(device, chunk);
                }
            }
        }
        // A hung-up or failed line stays readable for ever: stop watching it (poll skips a negative
        // descriptor) instead of spinning, and wait for close with what was queued kept.
        if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0 && got <= 0) {
            watched[1].fd = -1;
        }
    }
    std::free(chunk);
    QueueLock guard(device);
    pthread_cond_broadcast(&device->cond);
}

void *read_thread_main(void *device) {
    read_thread(static_cast<serialport_device *>(device));
    return nullptr;
}

// Sleeps for the whole pause, also when signals interrupt it.
void pause_for(long long microseconds) {
    timespec left{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Releases a device whose receive thread never started, putting the line's attributes back once
// raw mode was applied.
serialport_device *discard_unstarted(serialport_device *device, bool restore) {
    if (restore) {
        ::tcsetattr(device->fd, TCSANOW, &device->saved_settings);
    }
    close_fd(device->fd);
    close_fd(device->control[0]);
    close_fd(device->control[1]);
    delete device;
    return nullptr;
}

bool open_line(serialport_device *device) {
    if (::tcgetattr(device->fd, &device->saved_settings) != 0) {
        return false;
    }
    info_from_attributes(device->saved_settings, device->info);
    termios raw = device->saved_settings;
    cfmakeraw(&raw);
    raw.c_cflag |= CREAD | CLOCAL;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    return ::tcsetattr(device->fd, TCSANOW, &raw) == 0;
}

}  // namespace

extern "C" {

TORVI_API serialport_device *serialport_open(const char *path, const serialport_info *settings) {
    if (path == nullptr) {
        return nullptr;
    }
    serialport_device *device = new_serialport_device();
    if (device == nullptr) {
        return nullptr;
    }
    device->path = ::strdup(path);
    if (device->path == nullptr) {
        return discard_unstarted(device, false);
    }
    device->fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device->fd < 0) {
        return discard_unstarted(device, false);
    }
    if (!open_line(device)) {
        TORVI_LOGE(kTag, "Init serialport failed!");
        return discard_unstarted(device, true);
    }
    if (settings != nullptr && serialport_setInfo(device, *settings) != 0) {
        TORVI_LOGE(kTag, "Set serialport info failed!");
        return discard_unstarted(device, true);
    }
    if (::pipe2(device->control, O_CLOEXEC) != 0 ||
        ::fcntl(device->control[1], F_SETFL, ::fcntl(device->control[1], F_GETFL) | O_NONBLOCK) != 0) {
        TORVI_LOGE(kTag, "create pipe failed!");
        return discard_unstarted(device, true);
    }
    if (pthread_create(&device->thread, nullptr, read_thread_main, device) != 0) {
        TORVI_LOGE(kTag, "create thread failed!");
        return discard_unstarted(device, true);
    }
    device->thread_started = true;
    return device;
}

TORVI_API void serialport_close(serialport_device *device) {
    if (device == nullptr) {
        return;
    }
    device->closing.store(1);
    const uint8_t wake = 1;
    if (::write(device->control[1], &wake, 1) != 1) {
        TORVI_LOGE(kTag, "control pipe signal failed!");
    }
    if (device->thread_started) {
        pthread_join(device->thread, nullptr);
    }
    {
        QueueLock guard(device);
        while (device->readers != 0) {
            pthread_cond_wait(&device->cond, &device->lock);
        }
    }
    if (device->fd >= 0) {
        ::tcsetattr(device->fd, TCSANOW, &device->saved_settings);
    }
    close_fd(device->fd);
    close_fd(device->control[0]);
    close_fd(device->control[1]);
    delete device;
}

TORVI_API int serialport_setInfo(serialport_device *device, serialport_info settings) {
    termios t{};
    if (device == nullptr || device->fd < 0 || ::tcgetattr(device->fd, &t) != 0) {
        return -1;
    }
    speed_t speed = B0;
    if (!speed_code(settings.speed, &speed) || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return -1;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (settings.data_bits) {
        case 7:
            t.c_cflag |= CS7;
            break;
        case 8:
            t.c_cflag |= CS8;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        default:
            t.c_cflag |= CS5;
            break;
    }
    const tcflag_t software_flow = IXON | IXOFF | IXANY;
    switch (settings.flow) {
        case 0:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag &= ~software_flow;
            break;
        case 1:
            t.c_cflag |= CRTSCTS;
            t.c_iflag &= ~software_flow;
            break;
        case 2:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag |= software_flow;
            break;
        default:
            break;
    }
    switch (settings.parity) {
        case 0:
            t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
            break;
        case 2:
            t.c_cflag |= PARENB;
            t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            t.c_iflag |= INPCK;
            break;
        case 3:
            t.c_cflag |= PARENB | PARODD;
            t.c_iflag |= INPCK;
            break;
        case 4:
            t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
            break;
        default:
            break;
    }
    if (settings.stop_bits == 1) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    } else if (settings.stop_bits == 2) {
        t.c_cflag |= CSTOPB;
    }
    ::tcflush(device->fd, TCIOFLUSH);
    if (::tcsetattr(device->fd, TCSANOW, &t) != 0) {
        return -1;
    }
    *device->info = settings;
    return 0;
}

TORVI_API serialport_info *serialport_getInfo(serialport_device *device) {
    return device != nullptr ? device->info : nullptr;
}

TORVI_API const char *serialport_getPath(serialport_device *device) {
    return device != nullptr && device->path != nullptr ? device->path : "";
}

TORVI_API int serialport_fd(serialport_device *device) {
    return device != nullptr ? device->fd.load() : -1;
}

TORVI_API int serialport_isOpen(serialport_device *device) {
    return device != nullptr && device->fd >= 0 && device->closing.load() == 0 ? 1 : 0;
}

TORVI_API int serialport_write_timeout(serialport_device *device, const void *data, int length, int timeout) {
    (void)timeout;  // the write blocks as the line does
    if (device == nullptr || device->fd < 0) {
        return -1;
    }
    if (length <= 0 || data == nullptr) {
        return 0;
    }
    return torvi::write_all(device->fd, data, length);
}

TORVI_API int serialport_write(serialport_device *device, const void *data, int length) {
    return serialport_write_timeout(device, data, length, 0);
}

TORVI_API int serialport_pollin(serialport_device *device, int timeout) {
    if (device == nullptr || device->fd < 0) {
        return -1;
    }
    // One deadline for the whole wait: wake-ups without data never extend it.
    const timespec deadline = timeout > 0 ? torvi::deadline_after(timeout) : timespec{};
    QueueLock guard(device);
    ++device->readers;
    const int waiting = wait_locked(device, timeout, deadline);
    leave_locked(device);
    return waiting;
}

TORVI_API int serialport_read_timeout(serialport_device *device, void *buffer, unsigned int size,
                                      int timeout) {
    if (device == nullptr || device->fd < 0) {
        return -1;
    }
    if (size == 0 || buffer == nullptr) {
        return 0;
    }
    // Counted in for the pause too: close waits until the reader has left.
    {
        QueueLock guard(device);
        ++device->readers;
    }
    // Give the line the time the requested bytes take at 10 bits per byte.
    const int speed = device->info->speed;
    if (speed > 0) {
        const auto pause = static_cast<long long>(static_cast<double>(size) * 10.0 * 1000000.0 / speed);
        pause_for(pause);
    }
    const timespec deadline = timeout > 0 ? torvi::deadline_after(timeout) : timespec{};
    // The wait and the collection under one hold of the lock.
    QueueLock guard(device);
    const int waiting = wait_locked(device, timeout, deadline);
    if (waiting <= 0) {
        leave_locked(device);
        return waiting;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    unsigned int placed = 0;
    while (device->queue != nullptr && placed < size) {
        rx_chunk *chunk = device->pop();
        const unsigned int room = size - placed;
        const unsigned int take =
            static_cast<unsigned int>(chunk->length) < room ? static_cast<unsigned int>(chunk->length) : room;
        std::memcpy(out + placed, chunk->data, take);
        placed += take;
        device->recycle(chunk);
    }
    leave_locked(device);
    return static_cast<int>(placed);
}

TORVI_API int serialport_read(serialport_device *device, void *buffer, unsigned int size) {
    return serialport_read_timeout(device, buffer, size, 0);
}

TORVI_API int serialport_pollout(serialport_device *device, int timeout) {
    if (device == nullptr || device->fd < 0) {
        return -1;
    }
    // poll rather than select: a descriptor number above the select set's size stays safe.
    pollfd out = {device->fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, timeout < 0 ? -1 : timeout);
    return ready > 0 ? 1 : ready;
}

TORVI_API void serialport_flush(serialport_device *device) {
    if (device == nullptr) {
        return;
    }
    // Every request's write flushes first; an empty queue needs no lock to stay empty.
    if (device->queued.load(std::memory_order_acquire) == 0) {
        return;
    }
    QueueLock guard(device);
    while (device->queue != nullptr) {
        device->recycle(device->pop());
    }
}

}  // extern "C"
