#include "tests/support/thread_state.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace torvi_test {

namespace {

std::string task_file(int tid, const char *name) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
    std::string text;
    std::getline(in, text);
    return in || !text.empty() ? text : std::string("?");
}

// The state letter of /proc/<tid>/stat: the field after the command name, which is in parentheses
// and may itself hold spaces or parentheses.
char task_state(int tid) {
    const std::string stat = task_file(tid, "stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

int current_tid() {
    return static_cast<int>(::syscall(SYS_gettid));
}

std::set<int> task_ids() {
    std::set<int> tasks;
    if (DIR *dir = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') tasks.insert(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return tasks;
}

int thread_started_by(const std::function<void()> &start) {
    // A sanitizer's runtime starts a thread of its own with the process's first thread.
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    const std::set<int> before = task_ids();
    start();
    int started = -1;
    for (const int task : task_ids()) {
        if (before.count(task) == 0) {
            if (started != -1) return -1;
            started = task;
        }
    }
    return started;
}

long long bytes_read(int tid) {
    std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

long long times_blocked(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            long long value = -1;
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

std::string kernel_wait(int tid) {
    // The kernel names the wait only while the thread is blocked ("0" while it runs); without the
    // file (a kernel that does not tell) the thread's state is all there is.
    const std::string where = task_file(tid, "wchan");
    if (where == "?") return task_state(tid) == 'S' ? "?" : "";
    return where == "0" ? "" : where;
}

bool wait_until_asleep(int tid, const std::string &wait, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string where = kernel_wait(tid);
        if (where == "?" || (!where.empty() && where.find(wait) != std::string::npos)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool wait_until_asleep_again(int tid, const std::string &wait, long long before,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The count first: a thread seen asleep after a higher count has slept again since.
        const long long blocked = times_blocked(tid);
        const std::string where = kernel_wait(tid);
        if (before >= 0 && blocked > before && !where.empty() &&
            (where == "?" || where.find(wait) != std::string::npos)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool interrupt(int tid) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        return sigaction(SIGUSR1, &action, nullptr) == 0;
    }();
    return installed && ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) == 0;
}

}  // namespace torvi_test
