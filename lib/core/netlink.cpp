// USB hot-plug monitor: listens to the kernel's kobject-uevent messages on a thread of its own and
// reports USB device additions and removals to the plug-in and plug-out callbacks.
#include "core/netlink.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "TorviPeripheral.h"
#include "internal.h"

extern "C" {
TORVI_API linux_netlink_cb plugin_cb = nullptr;
TORVI_API linux_netlink_cb plugout_cb = nullptr;
TORVI_API struct sockaddr_nl snl = {};
}

namespace torvi {
namespace {

constexpr const char *kTag = "Netlink";
constexpr std::size_t kMessageSize = 1024;
constexpr unsigned kEventGroup = 1;

// One run of the monitor: its socket, control pipe and thread.
struct Generation {
    int sock = -1;
    int pipe_rd = -1;
    int pipe_wr = -1;
    pthread_t thread{};
    bool joinable = false;
    // Set when the monitor was stopped from its own thread: the thread leaves its loop after the
    // callback and never touches the descriptors again.
    std::atomic<bool> retired{false};
    // Set on the thread itself when its descriptors were taken over while it was still running (a
    // callback that stopped and started the monitor again): it then releases this record alone.
    bool orphaned = false;

    void close_descriptors() {
        for (int *fd : {&sock, &pipe_rd, &pipe_wr}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
};

struct MonitorState {
    std::mutex mutex;  // guards current and retired; never held while joining or calling back
    Generation *current = nullptr;
    // A run stopped from its own thread whose thread may still be finishing its callback.
    Generation *retired = nullptr;
};

// Lives for the whole process: a running monitor is not torn down at exit.
MonitorState &state() {
    static auto *instance = new MonitorState;
    return *instance;
}

thread_local Generation *t_generation = nullptr;

// The USB channel layer's removal handler; set once, before the channel layer first starts the monitor.
std::atomic<linux_netlink_cb> g_channel_plugout{nullptr};

void store_callbacks(linux_netlink_cb plugin, linux_netlink_cb plugout) {
    __atomic_store_n(&plugin_cb, plugin, __ATOMIC_RELEASE);
    __atomic_store_n(&plugout_cb, plugout, __ATOMIC_RELEASE);
}

// Waits for a run's thread, closes its descriptors and releases it.
void finish(Generation *gen) {
    if (gen->joinable) {
        pthread_join(gen->thread, nullptr);
        gen->joinable = false;
    }
    gen->close_descriptors();
    delete gen;
}

// Joins a run that stopped itself and closes its descriptors; on that run's own thread (a callback
// that stops and starts again) the descriptors are closed and the thread is left to end alone.
void reap_retired() {
    Generation *gen = nullptr;
    {
        std::lock_guard guard(state().mutex);
        gen = std::exchange(state().retired, nullptr);
    }
    if (gen == nullptr) {
        return;
    }
    if (gen == t_generation) {
        gen->close_descriptors();
        pthread_detach(gen->thread);
        gen->joinable = false;
        gen->orphaned = true;
        return;
    }
    finish(gen);
}

// Value of the first "key=value" string of the message, walking its zero-terminated strings up to
// the first empty one or the end of the received length.
const char *find_key(const char *message, std::size_t length, const char *key) {
    std::size_t key_length = std::strlen(key);
    std::size_t pos = 0;
    while (pos < length) {
        const char *text = message + pos;
        std::size_t text_length = ::strnlen(text, length - pos);
        if (text_length == 0) {
            return nullptr;
        }
        if (text_length > key_length && std::memcmp(text, key, key_length) == 0 && text[key_length] == '=') {
            return text + key_length + 1;
        }
        pos += text_length + 1;
    }
    return nullptr;
}

void linux_netlink_read_message(int sock) {
    // One byte more than a message may fill, so every value ends in a zero.
    char message[kMessageSize + 1] = {};
    errno = 0;
    ssize_t received = ::recv(sock, message, kMessageSize, 0);
    if (received < 0) {
        return;
    }
    if (received < 32) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            TORVI_LOGE(kTag, "error recieving message from netlink");
        }
        return;
    }
    HotplugEvent event;
    if (!parse_hotplug_message(message, static_cast<std::size_t>(received), event)) {
        return;
    }
    // Read before the channels are closed: closing the last one stops the monitor and clears both.
    linux_netlink_cb callback = event.removal ? __atomic_load_n(&plugout_cb, __ATOMIC_ACQUIRE)
                                              : __atomic_load_n(&plugin_cb, __ATOMIC_ACQUIRE);
    if (event.removal) {
        // The channels close first, so that the application's callback finds them closed.
        linux_netlink_cb channels = g_channel_plugout.load(std::memory_order_acquire);
        if (channels != nullptr) {
            channels(event.bus, event.device, event.name);
            if (callback == channels) {
                callback = nullptr;
            }
        }
    }
    if (callback != nullptr) {
        callback(event.bus, event.device, event.name);
    }
}

void linux_netlink_event_thread_main(Generation *gen) {
    t_generation = gen;
    while (!gen->retired.load()) {
        pollfd fds[2] = {{gen->pipe_rd, POLLIN, 0}, {gen->sock, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            char byte = 0;
            if (::read(gen->pipe_rd, &byte, 1) != 1) {
                TORVI_LOGE(kTag, "control pipe read failed");
            }
            break;
        }
        if (fds[1].revents != 0) {
            linux_netlink_read_message(gen->sock);
        }
    }
    // A run stopped from this thread that nobody has reaped yet is cleaned up here.
    bool release = gen->orphaned;
    {
        std::lock_guard guard(state().mutex);
        if (state().retired == gen) {
            state().retired = nullptr;
            gen->close_descriptors();
            pthread_detach(gen->thread);
            gen->joinable = false;
            release = true;
        }
    }
    t_generation = nullptr;
    if (release) {
        delete gen;
    }
}

void *run_event_thread(void *gen) {
    linux_netlink_event_thread_main(static_cast<Generation *>(gen));
    return nullptr;
}

}  // namespace

bool linux_netlink_on_monitor_thread() {
    return t_generation != nullptr;
}

void linux_netlink_set_channel_plugout(linux_netlink_cb handler) {
    g_channel_plugout.store(handler, std::memory_order_release);
}

}  // namespace torvi

extern "C" {

TORVI_API int linux_netlink_start_monitor(linux_netlink_cb plugin, linux_netlink_cb plugout) try {
    using namespace torvi;
    snl.nl_family = AF_NETLINK;
    snl.nl_pad = 0;
    snl.nl_pid = static_cast<__u32>(::getpid());
    snl.nl_groups = kEventGroup;
    {
        std::lock_guard guard(state().mutex);
        if (state().current != nullptr) {
            return 0;
        }
    }
    // The socket address carries the process ID, so an earlier run's socket must be gone first.
    reap_retired();

    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0 && errno == EINVAL) {
        sock = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT);
    }
    if (sock < 0) {
        TORVI_LOGE(kTag, "open failed!");
        return -1;
    }
    int fd_flags = ::fcntl(sock, F_GETFD);
    int status_flags = ::fcntl(sock, F_GETFL);
    if (fd_flags < 0 || status_flags < 0) {
        TORVI_LOGE(kTag, "set cloexec flag failed!");
        ::close(sock);
        return -1;
    }
    if ((fd_flags & FD_CLOEXEC) == 0) {
        ::fcntl(sock, F_SETFD, fd_flags | FD_CLOEXEC);
    }
    if ((status_flags & O_NONBLOCK) == 0) {
        ::fcntl(sock, F_SETFL, status_flags | O_NONBLOCK);
    }
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&snl), sizeof snl) != 0) {
        TORVI_LOGE(kTag, "bind failed!");
        ::close(sock);
        return -1;
    }
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        TORVI_LOGE(kTag, "create pipe failed!");
        ::close(sock);
        return -1;
    }
    int write_flags = ::fcntl(pipe_fds[1], F_GETFL);
    if (write_flags < 0 || ::fcntl(pipe_fds[1], F_SETFL, write_flags | O_NONBLOCK) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        TORVI_LOGE(kTag, "create pipe failed!");
        ::close(sock);
        return -1;
    }

    auto *gen = new (std::nothrow) Generation;
    if (gen != nullptr) {
        gen->sock = sock;
        gen->pipe_rd = pipe_fds[0];
        gen->pipe_wr = pipe_fds[1];
        gen->joinable = pthread_create(&gen->thread, nullptr, run_event_thread, gen) == 0;
        if (!gen->joinable) {
            delete gen;
            gen = nullptr;
        }
    }
    if (gen == nullptr) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::close(sock);
        TORVI_LOGE(kTag, "create thread failed!");
        return -1;
    }
    {
        std::lock_guard guard(state().mutex);
        state().current = gen;
    }
    store_callbacks(plugin, plugout);
    return 0;
} catch (...) {
    return -1;
}

TORVI_API int linux_netlink_stop_monitor(void) try {
    using namespace torvi;
    Generation *gen = nullptr;
    {
        std::lock_guard guard(state().mutex);
        gen = std::exchange(state().current, nullptr);
    }
    if (gen == nullptr) {
        reap_retired();
        return 0;
    }
    char byte = 1;
    if (::write(gen->pipe_wr, &byte, 1) != 1) {
        TORVI_LOGE(kTag, "control pipe signal failed!");
    }
    if (gen == t_generation) {
        // Stopped from a callback on the monitor thread: it cannot wait for itself. The thread ends
        // when the callback returns; whoever comes last of it and the next start cleans up.
        gen->retired.store(true);
        Generation *older = nullptr;
        {
            std::lock_guard guard(state().mutex);
            older = std::exchange(state().retired, gen);
        }
        if (older != nullptr) {
            finish(older);
        }
        store_callbacks(nullptr, nullptr);
        return 0;
    }
    finish(gen);
    store_callbacks(nullptr, nullptr);
    return 0;
} catch (...) {
    return 0;
}

}  // extern "C"

namespace torvi {

bool parse_hotplug_message(const char *message, std::size_t length, HotplugEvent &event) {
    // Cleared so that a failed number conversion below shows in it.
    errno = 0;
    const char *action = find_key(message, length, "ACTION");
    bool removal = action != nullptr && std::strcmp(action, "remove") == 0;
    bool addition = action != nullptr && std::strcmp(action, "add") == 0;
    if (!removal && !addition) {
        return false;
    }
    const char *subsystem = find_key(message, length, "SUBSYSTEM");
    if (subsystem == nullptr || std::strcmp(subsystem, "usb") != 0) {
        return false;
    }

    unsigned long bus = 0;
    unsigned long device = 0;
    const char *name = nullptr;
    if (const char *busnum = find_key(message, length, "BUSNUM")) {
        bus = std::strtoul(busnum, nullptr, 10);
        const char *devnum = find_key(message, length, "DEVNUM");
        if (devnum == nullptr) {
            return false;
        }
        device = std::strtoul(devnum, nullptr, 10);
        if (errno != 0) {
            return false;
        }
        const char *devpath = find_key(message, length, "DEVPATH");
        if (devpath == nullptr) {
            return false;
        }
        const char *slash = std::strrchr(devpath, '/');
        if (slash != nullptr && slash != devpath) {
            name = slash + 1;
        }
    } else {
        // Older kernels name the device node instead: ".../001/004" is bus 1, device 4.
        const char *node = find_key(message, length, "DEVICE");
        const char *slash = node == nullptr ? nullptr : std::strrchr(node, '/');
        if (slash == nullptr || slash - node < 3) {
            return false;
        }
        device = std::strtoul(slash + 1, nullptr, 10);
        bus = std::strtoul(slash - 3, nullptr, 10);
        if (errno != 0) {
            return false;
        }
    }
    event.removal = removal;
    event.bus = static_cast<int>(bus & 0xFF);
    event.device = static_cast<int>(device & 0xFF);
    event.name = name;
    return true;
}

}  // namespace torvi
