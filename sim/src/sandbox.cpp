#include "sim/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sim {
namespace {

SandboxState g_state;

std::string Why(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool WriteProcFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = write(fd, text.data(), text.size());
    int saved = errno;
    close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

const SandboxState &Sandbox() {
    return g_state;
}

std::string EnterSandbox() {
    if (g_state.entered) return {};
    uid_t uid = geteuid();
    gid_t gid = getegid();
    bool userns = uid != 0;
    if (userns) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            if (errno == EINVAL)
                return Why(
                    "unshare(CLONE_NEWUSER) (the process already runs threads, or runs "
                    "under an emulator that does; run as root there)");
            return Why(
                "unshare(CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWNET) (are user namespaces "
                "allowed for this user?)");
        }
        // setgroups must be denied before an unprivileged process may write its gid map.
        if (!WriteProcFile("/proc/self/setgroups", "deny") && errno != ENOENT)
            return Why("writing /proc/self/setgroups");
        if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"))
            return Why("writing /proc/self/uid_map");
        if (!WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return Why("writing /proc/self/gid_map");
    } else if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return Why("unshare(CLONE_NEWNS|CLONE_NEWNET)");
    }
    // Nothing mounted here may leak back to the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Why("making all mounts private");
    g_state.entered = true;
    g_state.user_namespace = userns;
    g_state.can_mknod = !userns;  // a hint: mknod may still be refused by the system
    return {};
}

}  // namespace sim
