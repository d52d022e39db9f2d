#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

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
    Show(read_());
    if (bar_ && last_ >= 0) {
        (void)std::fputc('\n', stderr);
    }
}

void ProgressReport::Follow() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!done_) {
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
