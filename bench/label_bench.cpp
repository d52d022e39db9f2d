// The label printer's block transfer on the simulated terminal, over USB and on a serial line at
// 57600 baud: a 64 KiB download (256 blocks of 256 bytes, each acknowledged before the next) timed
// per block, against the line time of one block and its acknowledgement and against the round trip
// of one acknowledged command without payload. The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/label_printer_board.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;
using bench::median;
using bench::record;

constexpr int kSpeeds[] = {57600, 0};
constexpr int kDownload = 64 * 1024;
constexpr int kBlocks = kDownload / 256;

std::string line_name(int baud) {
    return baud == 0 ? "usb" : std::to_string(baud);
}

// The board with its label printer on USB (0) or on a serial line, the printer open, and a 64 KiB
// file to download.
struct OpenPrinter {
    explicit OpenPrinter(int baud) {
        char name[] = "/tmp/labelbench.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            ::close(fd);
            path = name;
            std::vector<char> bytes(kDownload);
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
            std::ofstream(path, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        if (baud == 0) {
            usb = std::make_unique<sim::UsbLabelBoard>(terminal);
            opened = AL_LabelPrinter_Open(nullptr) == 0;
            return;
        }
        auto line = terminal.AddSerial("/dev/ttyS4");
        sim::AttachSerialLabelBoard(terminal, line, std::make_shared<sim::LabelPrinterBoard>());
        AL_Device d{};
        d.kind = AL_DEVICE_SERIAL;
        std::strcpy(d.info.serial.path, "/dev/ttyS4");
        d.info.serial.baud = static_cast<uint16_t>(baud);
        opened = AL_LabelPrinter_Open(&d) == 0;
    }
    ~OpenPrinter() {
        AL_LabelPrinter_Close();
        usb.reset();
        if (!path.empty()) ::unlink(path.c_str());
    }
    OpenPrinter(const OpenPrinter &) = delete;
    OpenPrinter &operator=(const OpenPrinter &) = delete;

    sim::Terminal terminal;
    std::unique_ptr<sim::UsbLabelBoard> usb;
    std::string path;
    bool opened = false;
};

void BM_LabelDownload(benchmark::State &state) {
    const int baud = static_cast<int>(state.range(0));
    OpenPrinter open(baud);
    if (!open.opened || open.path.empty()) {
        state.SkipWithError("the label printer did not open");
        return;
    }
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = AL_LabelPrinter_DownloadBakMap(open.path.c_str(), 1);
        const Clock::time_point end = Clock::now();
        if (r != 0) {
            state.SkipWithError("the download failed");
            return;
        }
        record(state, "download" + line_name(baud), end - start);
    }
}

void BM_LabelAck(benchmark::State &state) {
    const int baud = static_cast<int>(state.range(0));
    OpenPrinter open(baud);
    if (!open.opened) {
        state.SkipWithError("the label printer did not open");
        return;
    }
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = AL_LabelPrinter_Feed();
        const Clock::time_point end = Clock::now();
        if (r != 0) {
            state.SkipWithError("AL_LabelPrinter_Feed failed");
            return;
        }
        record(state, "ack" + line_name(baud), end - start);
    }
}

BENCHMARK(BM_LabelDownload)->Arg(0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelDownload)->Arg(57600)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelAck)->Arg(0)->Arg(57600)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

const bool kReported = bench::add_report([] {
    std::printf("  label printer 64 KiB download (%d blocks; a block is 271 bytes out, 13 back):\n", kBlocks);
    for (int baud : kSpeeds) {
        const std::string line = line_name(baud);
        const double download = median(bench::samples("download" + line));
        const double ack = median(bench::samples("ack" + line));
        if (download <= 0) continue;
        const double per_block = download / kBlocks;
        std::printf("    %-6s %.0f ms in all, %.2f ms a block; acknowledged command %.2f ms", line.c_str(),
                    download * 1e3, per_block * 1e3, ack * 1e3);
        if (baud != 0) {
            const double line_time = (271.0 + 13.0) * 10.0 / baud;
            std::printf("; line time a block %.2f ms = %.2f", line_time * 1e3, per_block / line_time);
        }
        std::printf("\n");
    }
});

}  // namespace
