// Shared by the bench files: samples by figure, medians, and the closing reports each file adds.
// Every bench/*.cpp is part of torvi_bench; a file records its samples and registers a report that
// prints its medians and ratios after all benchmarks ran.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// The line a report prints for one family's exchange, from the medians of three sample series: the
// library's exchange, the relay floor (the same bytes through the bench's own receive thread, see
// Relay) and the bare round trip (write, poll, read on the caller's thread). scripts/bench reads
// these lines: "exchange NAME: library X us, relay floor Y us, bare round trip Z us".
void print_exchange(const std::string &name, const std::string &library, const std::string &relay,
                    const std::string &bare);

// The cheapest receive thread there is: it waits on a node (and a stop pipe), reads what arrives in
// one read and queues it for the caller under a mutex with a condition variable. A round trip
// discards what waits, writes the request, waits for the first chunk and copies it out: the steps
// of any exchange through a receive thread, with nothing else in them. It is the floor a library
// exchange on the same node and model is held to.
class Relay {
  public:
    // Relays the node `fd` (borrowed) until destroyed.
    explicit Relay(int fd);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    bool ready() const { return thread_.joinable(); }
    // The reply's length (at most `capacity` bytes copied to `reply`), or -1 when the write failed or
    // nothing came within `timeout_ms`.
    int round_trip(const std::uint8_t *request, std::size_t length, std::uint8_t *reply, std::size_t capacity,
                   int timeout_ms);
    int round_trip(const std::vector<std::uint8_t> &request, std::uint8_t *reply, std::size_t capacity,
                   int timeout_ms) {
        return round_trip(request.data(), request.size(), reply, capacity, timeout_ms);
    }

  private:
    void run();

    static constexpr std::size_t kChunk = 4096;
    int fd_;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::uint8_t> pending_ = std::vector<std::uint8_t>(kChunk);  // the first chunk not taken
    std::size_t waiting_ = 0;                                                // its length; 0 none
    std::thread thread_;
};

// A raw pseudo-terminal pair with a device model on its master: the bare round trip a bench sets
// against the library's exchange with the same model.
// The model on a BarePty takes HID reports (the report ID stripped from requests and put in front of
// replies) unless it is made with this tag first: then it sees the bytes as they stand, as on a
// printer-class or serial node.
struct StreamNode {};

template <typename Model>
class BarePty {
  public:
    template <typename... Args>
    explicit BarePty(Args &&...args) : BarePty(Reports{true}, std::forward<Args>(args)...) {}
    template <typename... Args>
    explicit BarePty(StreamNode, Args &&...args) : BarePty(Reports{false}, std::forward<Args>(args)...) {}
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
    Model &model() { return model_; }

  private:
    struct Reports {
        bool hid;
    };
    template <typename... Args>
    BarePty(Reports reports, Args &&...args) : model_(std::forward<Args>(args)...) {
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
        model_.Start(master_, reports.hid);
    }

    int master_ = -1;
    int slave_ = -1;
    Model model_;
};

}  // namespace bench
