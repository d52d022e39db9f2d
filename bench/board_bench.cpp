// Firmware transfer to the co-processor's boot loader on the simulated terminal: a 1 MiB image
// (4096 blocks) against a boot device that acknowledges at once, as time per block, over a bare
// round trip of one 271-byte block report on the same pseudo-terminal, answered by the same model,
// in the same run. The transfer should be bound by the acknowledgements only (a ratio near 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/coprocessor.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;

constexpr std::size_t kImageSize = 1024 * 1024;
constexpr int kBlocks = static_cast<int>(kImageSize / 256);
constexpr int kBareTripsPerTransfer = 1000;

// One 0x9702 block report written straight to the boot device's node, its acknowledgement read back.
bool bare_round_trip(int fd, const std::vector<std::uint8_t> &report) {
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    std::uint8_t reply[64];
    return poll(&p, 1, 1000) == 1 && read(fd, reply, sizeof reply) == 14 && reply[6] == 0x80 &&
           reply[7] == 0x0E;
}

void BM_FirmwareTransfer(benchmark::State &state) {
    sim::Terminal terminal;
    sim::CoprocessorBoard::Options options;
    options.start_in_boot_loader = true;
    sim::CoprocessorBoard board(terminal, options);
    char dir[] = "/tmp/torvi-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string path = std::string(dir) + "/image.bin";
    {
        std::vector<char> image(kImageSize);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 31 + i / 256);
        }
        std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    std::vector<std::uint8_t> report{0x4A};
    const sim::Bytes frame = sim::kesp_frame(0x9702, sim::Bytes(256, 0x5A), 7, 7);
    report.insert(report.end(), frame.begin(), frame.end());
    const int node = open(board.device()->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (node < 0) {
        state.SkipWithError("boot device node");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const int result = AL_UpdateFirmware(path.c_str(), nullptr);
        const auto took = Clock::now() - start;
        bench::record(state, "firmware block", took / kBlocks);
        if (result != 0 || AL_GetDownloadProgress() != 100) {
            state.SkipWithError("the transfer failed");
            break;
        }
        // The library has released the node: the same pseudo-terminal, now without it.
        for (int i = 0; i < kBareTripsPerTransfer; ++i) {
            const auto trip = Clock::now();
            if (!bare_round_trip(node, report)) {
                state.SkipWithError("a bare round trip failed");
                break;
            }
            bench::samples("bare 271-byte report").push_back(bench::seconds(Clock::now() - trip));
        }
    }
    close(node);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_FirmwareTransfer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    const double block = bench::median(bench::samples("firmware block"));
    const double bare = bench::median(bench::samples("bare 271-byte report"));
    if (block > 0 && bare > 0) {
        std::printf(
            "  firmware transfer: 1 MiB image, %.1f us per block / bare 271-byte report round trip %.1f us "
            "= %.2f (bound by the acknowledgements: near 1)\n",
            block * 1e6, bare * 1e6, block / bare);
    }
});

}  // namespace
