// Receipt printer benchmarks on the simulated terminal:
//   printout throughput  AL_Printer_PrintDot of a 576-dot image of 2,000 rows until the printer has
//                        every row, against a raw write of the same raster blocks to the same print
//                        node, the two alternating (target: the ratio of throughputs at least 0.9);
//   watch pace           a watch on a silent printer from the cut to its end after 15 silent polls,
//                        per poll (about 55 ms: a 50 ms wait and a 5 ms pause).
// The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
    if (AL_Printer_Open(1, nullptr) != 0 || raw < 0) {
        state.SkipWithError("no printer");
        if (raw >= 0) {
            close(raw);
        }
        return;
    }
    sim::ReceiptPrinter &printer = *d.printer;
    const std::size_t printout_commands = 1 + 2 * blocks.size();
    for (auto _ : state) {
        printer.ClearCommands();
        auto start = Clock::now();
        const int printed = AL_Printer_PrintDot(image.data(), static_cast<unsigned>(image.size()));
        const bool arrived = printer.WaitForCommands(printout_commands, 10s);
        bench::record(state, "printdot", Clock::now() - start);

        printer.ClearCommands();
        start = Clock::now();
        bool written = true;
        for (const auto &b : blocks) {
            written = written && write_all(raw, b);
        }
        const bool raw_arrived = printer.WaitForCommands(printout_commands - 1, 10s);
        bench::samples("raw").push_back(bench::seconds(Clock::now() - start));
        AL_Printer_Cut();
        if (printed != 0 || !arrived || !written || !raw_arrived) {
            state.SkipWithError("a printout failed");
            break;
        }
    }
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
    if (printdot > 0 && raw > 0) {
        const double bytes = kRows * kRowBytes;
        std::printf(
            "  printout throughput: AL_Printer_PrintDot %.1f MB/s / raw raster write %.1f MB/s = %.2f "
            "(target >= 0.9)\n",
            bytes / printdot / 1e6, bytes / raw / 1e6, raw / printdot);
    }
    if (watch > 0) {
        std::printf("  watch pace: %.1f ms per silent poll (about 55 ms)\n", watch * 1e3);
    }
});

}  // namespace
