// The label scale link on the simulated terminal, at each line speed and on USB:
//   weight latency   from the board model handing the last byte of a changed weight report to the line
//                    to the application's weight-change callback (target: under 5 ms at every speed);
//   Kesp exchange    AL_OpScale_Zero (13 bytes out, 13 back) against the line time of those 26 bytes;
//   device info      AL_OpScale_GetM3DeviceInfo (rate requests, connect, the 301-byte query and reply);
//   USB exchange     AL_OpScale_Zero on USB against the relay floor and the bare round trip.
// The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/label_scale_board.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;
using bench::median;
using bench::record;
using namespace std::chrono_literals;

// Times a scale library against a simulated board, once per entry of this speed table, where 0
// selects USB instead of a serial line. Each benchmark opens a fresh terminal with its board,
// drives the library's C calls and files durations in seconds under a name made of a prefix and
// the line's name. The report registered at the end looks the samples up by the same names, so
// both sides must build them alike. Weight changes come back through a plain function callback,
// which is why their time and count sit in a global guarded by a mutex.
constexpr int kSpeeds[] = {9600, 19200, 38400, 57600, 0};

// Serves both as the suffix of the sample names and as the row label of the report: 9600 gives
// "latency9600", 0 gives "latencyusb".
std::string line_name(int baud) {
    return baud == 0 ? "usb" : std::to_string(baud);
}

// The count is never reset between runs, so a waiter compares it with a value it read earlier
// instead of expecting a fixed number.
struct CallbackClock {
    std::mutex lock;
    std::condition_variable called;
    std::uint64_t count = 0;
    Clock::time_point at;
};

CallbackClock g_callbacks;

void on_weight(int, int, int, int, int, int, int, float, float, float, const char *) {
    // Taken before the lock, so that waiting for the mutex does not count as latency.
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> hold(g_callbacks.lock);
        ++g_callbacks.count;
        g_callbacks.at = now;
    }
    g_callbacks.called.notify_all();
}

// A terminal with the board on a serial line at `baud`, or on USB for 0, and the scale open.
struct OpenBoard {
    explicit OpenBoard(int baud) {
        if (baud == 0) {
            auto dev = terminal.Plug(sim::LabelScaleBoardSpec());
            board = &terminal.Attach<sim::LabelScaleBoardModel>(*dev, 0);
            opened = AL_OpScale_Open(nullptr) == 0;
            return;
        }
        auto line = terminal.AddSerial("/dev/ttyS3");
        board = &terminal.Attach<sim::LabelScaleBoardModel>(*line, line);
        AL_Device d{};
        d.kind = AL_DEVICE_SERIAL;
        std::strcpy(d.info.serial.path, "/dev/ttyS3");
        // The cast keeps every speed of the table, 57600 being the largest; a value above 65535,
        // such as 115200, would be cut off.
        d.info.serial.baud = static_cast<uint16_t>(baud);
        opened = AL_OpScale_Open(&d) == 0;
    }
    // The destructor body runs before the members are destroyed, so the library closes the scale
    // while the terminal and its board still exist.
    ~OpenBoard() { AL_OpScale_Close(); }
    OpenBoard(const OpenBoard &) = delete;
    OpenBoard &operator=(const OpenBoard &) = delete;

    sim::Terminal terminal;
    sim::LabelScaleBoardModel *board = nullptr;
    bool opened = false;
};

// Changes the weight, waits for the callback and subtracts the time the board model noted for that
// report. Both ends are steady points in time taken on other threads' behalf, and this loop only
// collects them.
void BM_WeightLatency(benchmark::State &state) {
    const int baud = static_cast<int>(state.range(0));
    OpenBoard open(baud);
    if (!open.opened) {
        state.SkipWithError("the scale did not open");
        return;
    }
    AL_OpScale_SetWeightChangeCallback(on_weight);
    std::int32_t weight = 1000;
    for (auto _ : state) {
        // Both counters are read before the weight changes; read afterwards, they could already
        // include this change and the waits below would look for another one.
        const std::uint64_t changed = open.board->ChangedReports();
        std::uint64_t calls = 0;
        {
            std::lock_guard<std::mutex> hold(g_callbacks.lock);
            calls = g_callbacks.count;
        }
        // Each pass puts a new value, 1005, 1010 and so on, because an unchanged weight would give
        // no change to wait for.
        open.board->Put(weight += 5);
        Clock::time_point heard;
        {
            std::unique_lock<std::mutex> hold(g_callbacks.lock);
            if (!g_callbacks.called.wait_for(hold, 3s, [&] { return g_callbacks.count > calls; })) {
                state.SkipWithError("no callback");
                return;
            }
            // Copied while the lock is still held, since a further callback may write the time
            // again.
            heard = g_callbacks.at;
        }
        // The model notes the report once its writer has finished with it.
        while (open.board->ChangedReports() == changed) {
            std::this_thread::yield();
        }
        record(state, "latency" + line_name(baud), heard - open.board->ChangedReportAt());
    }
    AL_OpScale_SetWeightChangeCallback(nullptr);
}

void BM_KespExchange(benchmark::State &state) {
    const int baud = static_cast<int>(state.range(0));
    OpenBoard open(baud);
    if (!open.opened) {
        state.SkipWithError("the scale did not open");
        return;
    }
    // Set before the timed loop, so that the setting itself is in no sample.
    open.board->SetStreaming(false);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = AL_OpScale_Zero();
        const Clock::time_point end = Clock::now();
        // The result is checked after the end time is taken, and a failed call leaves no sample
        // behind.
        if (r != 0) {
            state.SkipWithError("AL_OpScale_Zero failed");
            return;
        }
        record(state, "kesp" + line_name(baud), end - start);
    }
}

void BM_DeviceInfo(benchmark::State &state) {
    const int baud = static_cast<int>(state.range(0));
    OpenBoard open(baud);
    if (!open.opened) {
        state.SkipWithError("the scale did not open");
        return;
    }
    open.board->SetStreaming(false);
    M3DeviceInfo info;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = AL_OpScale_GetM3DeviceInfo(&info);
        const Clock::time_point end = Clock::now();
        if (r != 0) {
            state.SkipWithError("AL_OpScale_GetM3DeviceInfo failed");
            return;
        }
        record(state, "info" + line_name(baud), end - start);
    }
}

// AL_OpScale_Zero on USB against the relay floor and the bare round trip of the bytes the library
// sent, each on a pseudo-terminal pair of its own answered by a board model, the three alternating.
void BM_ScaleExchangeUsb(benchmark::State &state) {
    OpenBoard open(0);
    bench::BarePty<sim::LabelScaleBoardModel> bare{bench::StreamNode{}};
    bench::BarePty<sim::LabelScaleBoardModel> relayed{bench::StreamNode{}};
    bench::Relay relay(relayed.node());
    if (!open.opened || !bare.ready() || !relayed.ready() || !relay.ready()) {
        state.SkipWithError("the scale did not open");
        return;
    }
    open.board->SetStreaming(false);
    bare.model().SetStreaming(false);
    relayed.model().SetStreaming(false);
    open.board->ClearRequests();
    // Exactly one recorded request proves that the last entry is the one this call sent, which
    // makes it fit to replay on both references.
    if (AL_OpScale_Zero() != 0 || open.board->RequestCount() != 1) {
        state.SkipWithError("AL_OpScale_Zero failed");
        return;
    }
    // A copy, because the board goes on receiving requests during the loop.
    const sim::Bytes request = open.board->Requests().back().raw;
    std::uint8_t reply[512];
    for (auto _ : state) {
        auto start = Clock::now();
        const int r = AL_OpScale_Zero();
        record(state, "scale usb", Clock::now() - start);
        start = Clock::now();
        const bool bare_ok =
            write(bare.node(), request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
            [&] {
                pollfd p{bare.node(), POLLIN, 0};
                return poll(&p, 1, 1000) == 1 && read(bare.node(), reply, sizeof reply) > 0;
            }();
        // The references go straight into the sample lists; only the library's exchange passes
        // through record, once per iteration.
        bench::samples("scale usb bare").push_back(bench::seconds(Clock::now() - start));
        start = Clock::now();
        const bool relay_ok = relay.round_trip(request, reply, sizeof reply, 1000) > 0;
        bench::samples("scale usb relay").push_back(bench::seconds(Clock::now() - start));
        if (r != 0 || !bare_ok || !relay_ok) {
            state.SkipWithError("an exchange failed");
            return;
        }
    }
}

void Speeds(benchmark::internal::Benchmark *b) {
    for (int baud : kSpeeds) {
        b->Arg(baud);
    }
}

// With manual time the benchmark library uses the durations the loop hands it, so the waiting and
// bookkeeping around them stay out of its figures.
BENCHMARK(BM_WeightLatency)->Apply(Speeds)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KespExchange)->Apply(Speeds)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleExchangeUsb)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceInfo)->Apply(Speeds)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Initialising this constant registers the report at program start; the lambda itself reads the
// samples when it is called later.
const bool kReported = bench::add_report([] {
    bench::print_exchange("label scale on USB (AL_OpScale_Zero)", "scale usb", "scale usb relay",
                          "scale usb bare");
    std::printf("  label scale link (latency target < 5 ms; Kesp exchange: 26 bytes on the line):\n");
    for (int baud : kSpeeds) {
        const std::string line = line_name(baud);
        const double latency = median(bench::samples("latency" + line));
        const double kesp = median(bench::samples("kesp" + line));
        const double info = median(bench::samples("info" + line));
        // A row is left out only if it has neither a latency nor an exchange figure, as for a
        // speed that was not run.
        if (latency <= 0 && kesp <= 0) {
            continue;
        }
        std::printf("    %-6s weight report to callback %.2f ms; Kesp exchange %.2f ms", line.c_str(),
                    latency * 1e3, kesp * 1e3);
        if (baud != 0) {
            // Ten bit times per byte, a start and a stop bit around eight data bits: at 9600 baud
            // 260 / 9600 s is about 27.08 ms, at 57600 about 4.51 ms. USB has no baud rate, and
            // its 0 would be the divisor here.
            const double line_time = 26.0 * 10.0 / baud;
            std::printf(" / line time %.2f ms = %.2f", line_time * 1e3, kesp / line_time);
        }
        std::printf("; device information %.0f ms\n", info * 1e3);
    }
});

}  // namespace
