#include "sim/sandbox.h"

#include <dirent.h>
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

bool SameDirectory(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Inside a chroot "/" is no mount point, so it cannot be made private, and the mount holding it can
// only be named from the namespace's own root. In the new mount namespace (nothing done here reaches
// the host) the process steps out to that root, makes every mount private there and steps back
// into its chroot.
std::string MakeMountsPrivateFromTheNamespaceRoot() {
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    auto fail = [&](const std::string &what) {
        if (why.empty()) why = Why(what);
    };
    if (root < 0 || cwd < 0) {
        fail("opening / inside the chroot");
    } else {
        // A chroot into a subdirectory leaves the working directory (the old root) outside the new
        // root, where ".." is no longer held back.
        std::string inner;
        if (DIR *dir = opendir("/")) {
            while (dirent *e = readdir(dir)) {
                std::string path = std::string("/") + e->d_name;
                struct stat st {};
                if (e->d_name[0] != '.' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    inner = path;
                    break;
                }
            }
            closedir(dir);
        }
        if (inner.empty()) {
            errno = ENOENT;
            fail("finding a directory inside the chroot");
        } else if (chroot(inner.c_str()) != 0 || fchdir(root) != 0) {
            fail("chroot " + inner);
        } else {
            for (int i = 0; i < 256; ++i) {
                struct stat here {};
                struct stat up {};
                if (stat(".", &here) != 0 || stat("..", &up) != 0) break;
                if (SameDirectory(here, up)) break;
                if (chdir("..") != 0) break;
            }
            if (chroot(".") != 0) {
                fail("chroot to the namespace's root");
            } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail("making all mounts private from the namespace's root");
            }
            // Back into the chroot, whatever happened above.
            if (fchdir(root) != 0 || chroot(".") != 0) fail("returning into the chroot");
            if (fchdir(cwd) != 0) fail("returning to the working directory");
        }
    }
    if (root >= 0) close(root);
    if (cwd >= 0) close(cwd);
    return why;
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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) return Why("making all mounts private");
        std::string why = MakeMountsPrivateFromTheNamespaceRoot();
        if (!why.empty()) return why;
    }
    g_state.entered = true;
    g_state.user_namespace = userns;
    g_state.can_mknod = !userns;  // a hint: mknod may still be refused by the system
    return {};
}

}  // namespace sim
