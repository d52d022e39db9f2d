/*
 * Polls a transfer's percentage from a thread and draws it on standard error, and handles SIGINT
 * and SIGTERM so that the first prints a message and the second ends the process. Both halves are
 * given a function that reads the percentage: the thread draws it, the handler picks its closing
 * message by it. The handler's state is global, so one guard at a time can be in force.
 */
#include "progress.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "results.h"

namespace torvi_cli {

ProgressReport::ProgressReport(bool json, int (*read)())
    : read_(read), json_(json), bar_(!json && isatty(STDERR_FILENO) != 0) {
    thread_ = std::thread([this] { Follow(); });
}

ProgressReport::~ProgressReport() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join no other thread touches last_, so Show needs no lock; this reading prints an
    // end value the polling missed.
    Show(read_());
    if (bar_ && last_ >= 0) {
        (void)std::fputc('\n', stderr);
    }
}

void ProgressReport::Follow() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!done_) {
        // Released while reading and printing, so the destructor can set done_ without waiting for
        // output.
        hold.unlock();
        Show(read_());
        hold.lock();
        wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return done_; });
    }
}

void ProgressReport::Show(int percent) {
    if (percent < 0 || percent == last_ || json_) {
        return;
    }
    last_ = percent;
    if (bar_) {
        // Each of the 25 cells is 4 percent, rounded down: 50 gives 12 marks and 13 spaces. The
        // widths rely on percent being at most 100.
        const int filled = percent / 4;
        (void)std::fprintf(stderr, "\r[%s%s] %3d%%",
                           std::string(static_cast<std::size_t>(filled), '#').c_str(),
                           std::string(static_cast<std::size_t>(25 - filled), ' ').c_str(), percent);
    } else {
        (void)std::fprintf(stderr, "progress %d%%\n", percent);
    }
    (void)std::fflush(stderr);
}

}  // namespace torvi_cli

namespace torvi_cli {

namespace {

// Written before the handlers are installed and only read by them.
std::string g_first_message;
std::string g_during_message;  // a stop while blocks are still to go
std::string g_after_message;   // a stop once every block went, while the board finishes
int (*g_progress)() = nullptr;
volatile sig_atomic_t g_signals = 0;
struct sigaction g_old_int {};
struct sigaction g_old_term {};
bool g_handles_int = false;
bool g_handles_term = false;

void write_all(const std::string &text) {
    const char *at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n <= 0) {
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Runs on whichever thread the signal lands: only async-signal-safe calls.
void on_stop_signal(int /*sig*/) {
    g_signals = g_signals + 1;
    if (g_signals == 1) {
        write_all(g_first_message);
        return;
    }
    // At 100 every block has gone, so the other message fits. _exit runs no destructors or exit
    // handlers, which could wait on locks the interrupted thread holds.
    write_all(g_progress() >= 100 ? g_after_message : g_during_message);
    ::_exit(kExitInterrupted);
}

// Installs the handler unless the signal was ignored; true when it was installed.
bool take(int sig, struct sigaction &old) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls the first signal interrupts carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, &old) != 0) {
        return false;
    }
    // The old action is known only once ours is in, so an ignored signal is put back here, and
    // false keeps the destructor from touching it.
    if (old.sa_handler == SIG_IGN) {
        (void)sigaction(sig, &old, nullptr);
        return false;
    }
    return true;
}

}  // namespace

TransferGuard::TransferGuard(const std::string &verb, const std::string &left_in, const std::string &next,
                             int (*progress)()) {
    g_first_message = "\ntorvi " + verb +
                      ": interrupted; the transfer goes on to its end, since stopping it now would leave the "
                      "board " +
                      left_in + ". Interrupt again to stop at once anyway.\n";
    g_during_message =
        "\ntorvi " + verb + ": stopped during the transfer: the board is " + left_in + "; " + next + ".\n";
    g_after_message = "\ntorvi " + verb +
                      ": stopped after the whole transfer, while the board was finishing it; if it does not "
                      "answer as it should, " +
                      next + ".\n";
    g_progress = progress;
    // Reset before the handlers go in, so each guard counts its own first signal.
    g_signals = 0;
    g_handles_int = take(SIGINT, g_old_int);
    g_handles_term = take(SIGTERM, g_old_term);
}

TransferGuard::~TransferGuard() {
    if (g_handles_int) {
        (void)sigaction(SIGINT, &g_old_int, nullptr);
    }
    if (g_handles_term) {
        (void)sigaction(SIGTERM, &g_old_term, nullptr);
    }
}

}  // namespace torvi_cli
