// Receipt printer benchmarks on the simulated terminal:
//   printout throughput  AL_Printer_PrintDot of a 576-dot image of 2,000 rows, the status watch
//                        settled before it, until the printer has every row, against a raw reference
//                        that makes the same status round trips and writes the reset and the same
//                        raster blocks, the two alternating (target: the ratio of throughputs at
//                        least 0.95);
//   status query         AL_Printer_Status of a ready printer with the watch settled, against the
//                        same status round trips on a bare node;
//   watch pace           a watch on a silent printer from the cut to its end after 15 silent polls,
//                        per poll (about 55 ms: a 50 ms wait and a 5 ms pause).
// The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRows = 2000;
constexpr int kRowBytes = 72;
constexpr int kBlockRows = 24;

// The raster blocks AL_Printer_PrintDot writes for the image, each closed by ESC J 0.
std::vector<std::vector<std::uint8_t>> raster_blocks(const std::vector<std::uint8_t> &image) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (int row = 0; row < kRows; row += kBlockRows) {
        const int h = kRows - row < kBlockRows ? kRows - row : kBlockRows;
        std::vector<std::uint8_t> b = {0x1D, 0x76, 0x30, 0x00, kRowBytes, 0x00, static_cast<std::uint8_t>(h),
                                       0x00};
        b.insert(b.end(), image.begin() + static_cast<long>(row) * kRowBytes,
                 image.begin() + static_cast<long>(row + h) * kRowBytes);
        b.insert(b.end(), {0x1B, 0x4A, 0x00});
        blocks.push_back(std::move(b));
    }
    return blocks;
}

bool write_all(int fd, const std::vector<std::uint8_t> &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until no status watch is pending, so that the next status check asks the printer.
bool settle_watch() {
    const auto until = Clock::now() + 5s;
    while (AL_Drawer_Status() == 3) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One status query written to a bare status node and its reply read back.
bool bare_status_trip(int node, const std::vector<std::uint8_t> &query) {
    if (!write_all(node, query)) {
        return false;
    }
    pollfd p{node, POLLIN, 0};
    std::uint8_t reply[64];
    return poll(&p, 1, 100) == 1 && read(node, reply, sizeof reply) > 0;
}

// The printout as a caller meets it with the watch settled: AL_Printer_PrintDot asks the status
// (three status queries for a ready printer), resets the printer with ESC @ and writes the raster
// blocks, timed until the printer has every command. The raw reference makes the same status round
// trips (the bytes the library sent, on a bare status node answered by a status model of the same
// printer), then writes ESC @ and the same raster blocks to the print node.
void BM_PrintoutThroughput(benchmark::State &state) {
    sim::Terminal terminal;
    sim::ReceiptPrinterDevice d = sim::PlugReceiptPrinter(terminal, 576);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(kRows) * kRowBytes);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + i / kRowBytes);
    }
    const auto blocks = raster_blocks(image);
    const std::string node = d.device->Interface(sim::kPrintInterface)->node_path;
    const int raw = open(node.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    bench::BarePty<sim::PrinterStatusModel> bare_status(d.printer);
    if (AL_Printer_Open(1, nullptr) != 0 || raw < 0 || !bare_status.ready() || !settle_watch()) {
        state.SkipWithError("no printer");
        if (raw >= 0) {
            close(raw);
        }
        return;
    }
    sim::ReceiptPrinter &printer = *d.printer;
    // The status queries a ready printer takes, as the library sends them.
    d.status->ClearRequests();
    const int ready = AL_Printer_Status();
    std::vector<std::vector<std::uint8_t>> queries;
    for (const sim::Request &r : d.status->Requests()) {
        queries.push_back(r.raw);
    }
    if (ready != 0 || queries.empty()) {
        state.SkipWithError("the printer is not ready");
        close(raw);
        AL_Printer_Close();
        return;
    }
    const std::vector<std::uint8_t> reset = {0x1B, 0x40};
    const std::size_t printout_commands = 1 + 2 * blocks.size();
    for (auto _ : state) {
        if (!settle_watch()) {
            state.SkipWithError("the status watch did not end");
            break;
        }
        printer.ClearCommands();
        auto start = Clock::now();
        const int printed = AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size()));
        const bool arrived = printer.WaitForCommands(printout_commands, 10s);
        bench::record(state, "printdot", Clock::now() - start);

        printer.ClearCommands();
        tcflush(bare_status.node(), TCIFLUSH);
        start = Clock::now();
        bool written = true;
        for (const auto &q : queries) {
            written = written && bare_status_trip(bare_status.node(), q);
        }
        written = written && write_all(raw, reset);
        for (const auto &b : blocks) {
            written = written && write_all(raw, b);
        }
        const bool raw_arrived = printer.WaitForCommands(printout_commands, 10s);
        bench::samples("raw").push_back(bench::seconds(Clock::now() - start));
        AL_Printer_Cut();

        // The status check on its own, with the watch settled again, and its bare round trips.
        if (!settle_watch()) {
            state.SkipWithError("the status watch did not end");
            break;
        }
        start = Clock::now();
        const int status = AL_Printer_Status();
        bench::samples("status").push_back(bench::seconds(Clock::now() - start));
        tcflush(bare_status.node(), TCIFLUSH);
        start = Clock::now();
        bool queried = true;
        for (const auto &q : queries) {
            queried = queried && bare_status_trip(bare_status.node(), q);
        }
        bench::samples("raw status").push_back(bench::seconds(Clock::now() - start));
        if (printed != 0 || !arrived || !written || !raw_arrived || status != 0 || !queried) {
            state.SkipWithError("a printout failed");
            break;
        }
    }
    bench::samples("queries").push_back(static_cast<double>(queries.size()));
    close(raw);
    AL_Printer_Close();
}

void BM_WatchPace(benchmark::State &state) {
    sim::Terminal terminal;
    sim::ReceiptPrinterDevice d = sim::PlugReceiptPrinter(terminal, 576);
    d.printer->SetSilent(true);
    if (AL_Printer_Open(1, nullptr) != 0) {
        state.SkipWithError("no printer");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        AL_Printer_Cut();
        while (AL_Drawer_Status() == 3) {
            std::this_thread::sleep_for(1ms);
        }
        bench::record(state, "watch", (Clock::now() - start) / 15);
    }
    AL_Printer_Close();
}

BENCHMARK(BM_PrintoutThroughput)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchPace)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const bool kReported = bench::add_report([] {
    const double printdot = bench::median(bench::samples("printdot"));
    const double raw = bench::median(bench::samples("raw"));
    const double watch = bench::median(bench::samples("watch"));
    const double status = bench::median(bench::samples("status"));
    const double raw_status = bench::median(bench::samples("raw status"));
    const double queries = bench::samples("queries").empty() ? 0 : bench::samples("queries").back();
    if (printdot > 0 && raw > 0) {
        const double bytes = kRows * kRowBytes;
        std::printf(
            "  printout throughput: AL_Printer_PrintDot %.1f MB/s / raw reference %.1f MB/s = %.3f "
            "(watch settled; both make the same %.0f status round trips and reset; target >= 0.95)\n",
            bytes / printdot / 1e6, bytes / raw / 1e6, raw / printdot, queries);
    }
    if (status > 0 && raw_status > 0) {
        std::printf(
            "  status query: AL_Printer_Status %.3f ms (%.0f queries) / bare round trips %.3f ms = %.2f\n",
            status * 1e3, queries, raw_status * 1e3, status / raw_status);
    }
    if (watch > 0) {
        std::printf("  watch pace: %.1f ms per silent poll (about 55 ms)\n", watch * 1e3);
    }
});

}  // namespace
