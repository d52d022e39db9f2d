// Shared by the bench files: samples by figure, medians, and the closing reports each file adds.
// Every bench/*.cpp is part of torvi_bench; a file records its samples and registers a report that
// prints its medians and ratios after all benchmarks ran.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
double median(std::vector<double> v);
// Seconds per iteration of a figure, in the order recorded.
std::vector<double> &samples(const std::string &figure);
// Sets the iteration's manual time and keeps the sample.
void record(benchmark::State &state, const std::string &figure, Clock::duration d);
// A closing report, printed after every benchmark ran; registered at static initialisation.
bool add_report(std::function<void()> report);

// A raw pseudo-terminal pair with a device model on its master: the bare round trip a bench sets
// against the library's exchange with the same model.
template <typename Model>
class BarePty {
  public:
    template <typename... Args>
    explicit BarePty(Args &&...args) : model_(std::forward<Args>(args)...) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ < 0 || tcgetattr(slave_, &raw) != 0) {
            return;
        }
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        model_.Start(master_, true);
    }
    ~BarePty() {
        model_.Stop();
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    BarePty(const BarePty &) = delete;
    BarePty &operator=(const BarePty &) = delete;

    bool ready() const { return slave_ >= 0 && model_.running(); }
    // The node the library's side of the bare round trip writes and reads.
    int node() const { return slave_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    Model model_;
};

}  // namespace bench
