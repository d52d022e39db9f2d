// Block transfers to the board co-processor on the simulated terminal, timed per block against the
// relay floor (one block report and its acknowledgement through the bench's own receive thread) and
// against a bare round trip of the same report, both on the same pseudo-terminal once the library
// has released it, answered by the same model, in the same run:
//   firmware transfer  a 1 MiB image (4,096 blocks of 0x9702) to a boot device that acknowledges at
//                      once (target: at most 1.02 times the relay floor per block);
//   logo transfer      a 256 KiB logo (1,024 blocks of 0x8002) to the running co-processor.
// The library's heap allocations per block come from two transfers of different lengths, so that
// the fixed part (listing, open, announcement) drops out (target: 0). Printed, never asserted.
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
#include "bench/alloc_count.h"
#include "bench/bench_common.h"
#include "sim/models/coprocessor.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;

constexpr std::size_t kImageSize = 1024 * 1024;
constexpr int kBlocks = static_cast<int>(kImageSize / 256);
constexpr std::size_t kLogoSize = 256 * 1024;
constexpr int kLogoBlocks = static_cast<int>(kLogoSize / 256);
constexpr int kTripsPerTransfer = 1000;

// Block reports as a transfer sends them: the long-report ID and a Kesp frame of `code` with 256
// bytes, numbered from `first` on, so that the model files each one as a new block, as it does
// during a transfer.
std::vector<std::vector<std::uint8_t>> block_reports(std::uint16_t code, int first) {
    std::vector<std::vector<std::uint8_t>> reports;
    for (int i = 0; i < kTripsPerTransfer; ++i) {
        const auto number = static_cast<std::uint16_t>(first + i);
        std::vector<std::uint8_t> report{0x4A};
        const sim::Bytes frame =
            sim::kesp_frame(code, sim::Bytes(256, 0x5A), number, static_cast<std::uint8_t>(number));
        report.insert(report.end(), frame.begin(), frame.end());
        reports.push_back(std::move(report));
    }
    return reports;
}

bool acknowledged(const std::uint8_t *reply, int length) {
    return length == 14 && reply[6] == 0x80 && reply[7] == 0x0E;
}

// One block report written straight to the node, its acknowledgement read back.
bool bare_round_trip(int fd, const std::vector<std::uint8_t> &report) {
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    std::uint8_t reply[64];
    return poll(&p, 1, 1000) == 1 && acknowledged(reply, static_cast<int>(read(fd, reply, sizeof reply)));
}

// The relay floor and the bare round trip of one block report, `kTripsPerTransfer` each, on the node
// the library has released.
struct References {
    std::vector<std::vector<std::uint8_t>> relay;
    std::vector<std::vector<std::uint8_t>> bare;
};

bool reference_trips(int node, const References &reports, const std::string &figure) {
    {
        bench::Relay relay(node);
        std::uint8_t reply[64];
        for (int i = 0; i < kTripsPerTransfer; ++i) {
            const auto trip = Clock::now();
            if (!acknowledged(reply, relay.round_trip(reports.relay[i], reply, sizeof reply, 1000))) {
                return false;
            }
            bench::samples(figure + " relay").push_back(bench::seconds(Clock::now() - trip));
        }
    }
    for (int i = 0; i < kTripsPerTransfer; ++i) {
        const auto trip = Clock::now();
        if (!bare_round_trip(node, reports.bare[i])) {
            return false;
        }
        bench::samples(figure + " bare").push_back(bench::seconds(Clock::now() - trip));
    }
    return true;
}

// Allocations per block: the difference of two transfers' counts over the difference of their blocks.
template <typename Transfer>
void allocations_per_block(const std::string &figure, int blocks, Transfer transfer) {
    // A first transfer takes whatever the library sets up once (the hot-plug monitor, the registry).
    if (!bench::watch_library_allocations() || !transfer(blocks / 2)) {
        return;
    }
    const long before_full = bench::library_allocations();
    const bool full = transfer(blocks);
    const long full_count = bench::library_allocations() - before_full;
    const long before_half = bench::library_allocations();
    const bool half = transfer(blocks / 2);
    const long half_count = bench::library_allocations() - before_half;
    if (full && half) {
        bench::samples(figure + " allocations")
            .push_back(static_cast<double>(full_count - half_count) / (blocks - blocks / 2));
    }
}

struct ScratchImage {
    ScratchImage() {
        char name[] = "/tmp/torvi-bench-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            dir = name;
        }
    }
    ~ScratchImage() {
        std::error_code ignored;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ignored);
        }
    }
    // An image of `blocks` blocks in the scratch folder; its path.
    std::string write(int blocks) const {
        const std::string path = dir + "/image-" + std::to_string(blocks) + ".bin";
        std::vector<char> image(static_cast<std::size_t>(blocks) * 256);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 31 + i / 256);
        }
        std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        return path;
    }
    std::string dir;
};

void BM_FirmwareTransfer(benchmark::State &state) {
    sim::Terminal terminal;
    sim::CoprocessorBoard::Options options;
    options.start_in_boot_loader = true;
    sim::CoprocessorBoard board(terminal, options);
    const ScratchImage scratch;
    if (scratch.dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string path = scratch.write(kBlocks);
    const std::string half_path = scratch.write(kBlocks / 2);
    const int node = open(board.device()->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (node < 0) {
        state.SkipWithError("boot device node");
        return;
    }
    // Numbered past the image's blocks: new blocks to the boot loader, as during the transfer.
    const References report{block_reports(0x9702, kBlocks + 100), block_reports(0x9702, kBlocks + 2000)};
    allocations_per_block("firmware", kBlocks, [&](int blocks) {
        board.ClearRequests();
        return AL_UpdateFirmware((blocks == kBlocks ? path : half_path).c_str(), nullptr) == 0;
    });
    for (auto _ : state) {
        board.ClearRequests();
        const auto start = Clock::now();
        const int result = AL_UpdateFirmware(path.c_str(), nullptr);
        const auto took = Clock::now() - start;
        bench::record(state, "firmware block", took / kBlocks);
        if (result != 0 || AL_GetDownloadProgress() != 100) {
            state.SkipWithError("the transfer failed");
            break;
        }
        const auto half_start = Clock::now();
        const int half_result = AL_UpdateFirmware(half_path.c_str(), nullptr);
        bench::samples("firmware half").push_back(bench::seconds(Clock::now() - half_start));
        bench::samples("firmware full").push_back(bench::seconds(took));
        if (half_result != 0 || !reference_trips(node, report, "firmware")) {
            state.SkipWithError("a reference round trip failed");
            break;
        }
    }
    close(node);
}

void BM_LogoTransfer(benchmark::State &state) {
    sim::Terminal terminal;
    sim::CoprocessorBoard board(terminal);
    std::vector<std::uint8_t> logo(kLogoSize);
    for (std::size_t i = 0; i < logo.size(); ++i) {
        logo[i] = static_cast<std::uint8_t>(i * 29 + i / 256);
    }
    const int node = open(board.device()->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (node < 0) {
        state.SkipWithError("co-processor node");
        return;
    }
    const References report{block_reports(0x8002, kLogoBlocks), block_reports(0x8002, kLogoBlocks)};
    allocations_per_block("logo", kLogoBlocks, [&](int blocks) {
        board.ClearRequests();
        return AL_DownloadOEMLogo(logo.data(), blocks * 256) == 0;
    });
    for (auto _ : state) {
        board.ClearRequests();
        const auto start = Clock::now();
        const int result = AL_DownloadOEMLogo(logo.data(), static_cast<int>(logo.size()));
        bench::record(state, "logo block", (Clock::now() - start) / kLogoBlocks);
        if (result != 0) {
            state.SkipWithError("the transfer failed");
            break;
        }
        if (!reference_trips(node, report, "logo")) {
            state.SkipWithError("a reference round trip failed");
            break;
        }
    }
    close(node);
}

BENCHMARK(BM_FirmwareTransfer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogoTransfer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    for (const char *figure : {"firmware", "logo"}) {
        const std::string name = figure;
        bench::print_exchange(name + " block (co-processor)", name + " block", name + " relay",
                              name + " bare");
        const double full = bench::median(bench::samples(name + " full"));
        const double half = bench::median(bench::samples(name + " half"));
        if (full > 0 && half > 0) {
            std::printf("  %s transfer: whole %.2f ms, half %.2f ms\n", figure, full * 1e3, half * 1e3);
        }
        const auto &allocations = bench::samples(name + " allocations");
        if (!allocations.empty()) {
            std::printf("  %s transfer: heap allocations by the library per block %.3f (target 0)\n", figure,
                        allocations.back());
        }
    }
});

}  // namespace
