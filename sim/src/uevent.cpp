#include "sim/uevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

std::string FormatUevent(std::string_view header, const std::vector<std::string> &key_values) {
    std::string out;
    if (!header.empty()) {
        out.append(header);
        out.push_back('\0');
    }
    for (const auto &kv : key_values) {
        out.append(kv);
        out.push_back('\0');
    }
    return out;
}

Uevent ParseUevent(std::string_view raw) {
    Uevent ev;
    ev.raw = std::string(raw);
    size_t pos = 0;
    bool first = true;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view item = raw.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (first && eq == std::string_view::npos && item.find('@') != std::string_view::npos) {
            ev.header = std::string(item);
        } else if (eq != std::string_view::npos) {
            ev.keys.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
        first = false;
        pos = end + 1;
    }
    return ev;
}

int OpenUeventSocket(unsigned groups) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    // The kernel's automatic port ID is the process ID first, which the library's monitor binds to
    // explicitly: take one from the top of the range instead.
    static std::atomic<unsigned> next{0};
    pid_t pid = getpid();
    for (int tries = 0; tries < 4096; ++tries) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_pid = 0x7fff0000u - static_cast<unsigned>(pid % 0x10000) * 16u - next.fetch_add(1);
        addr.nl_groups = groups;
        if (static_cast<pid_t>(addr.nl_pid) == pid) continue;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        if (errno != EADDRINUSE) break;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

UeventListener::UeventListener() {
    fd_ = OpenUeventSocket(1);
    if (fd_ < 0) throw std::runtime_error(std::string("uevent listener: ") + std::strerror(errno));
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UeventListener::~UeventListener() {
    if (fd_ >= 0) close(fd_);
}

std::optional<Uevent> UeventListener::Next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        return ParseUevent(std::string_view(buf, static_cast<size_t>(n)));
    }
}

std::optional<Uevent> UeventListener::NextOf(std::string_view subsystem, std::string_view devtype,
                                             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto ev = Next(left);
        if (!ev) return std::nullopt;
        if (ev->Get("SUBSYSTEM") == subsystem && (devtype.empty() || ev->Get("DEVTYPE") == devtype))
            return ev;
    }
}

}  // namespace sim
