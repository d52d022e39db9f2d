// Block transfers to the board co-processor on the simulated terminal, per block against the relay
// floor (a block report and its acknowledgement through the bench's own receive thread) and against
// a bare round trip of a block report, both on the same pseudo-terminal once the library has
// released it, answered by the same model, alternating with the transfers:
//   firmware transfer  images of 1,024 and 512 blocks (0x9702) to a boot device that acknowledges at
//                      once (target: at most 1.02 times the relay floor per block);
//   logo transfer      logos of 1,024 and 512 blocks (0x8002) to the running co-processor.
// Every figure per block is the difference of the two lengths over the difference of their blocks,
// so that the fixed part (listing, open, announcement, release) drops out; the library's heap
// allocations per block are taken the same way (target: 0). Printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TorviPeripheral.h"
#include "bench/alloc_count.h"
#include "bench/bench_common.h"
#include "sim/models/coprocessor.h"
#include "sim/terminal.h"

namespace {

using bench::Clock;

// Two transfer lengths, whose difference gives the figures per block, and the reference trips of
// each iteration.
constexpr int kLongBlocks = 1024;
constexpr int kShortBlocks = 512;
constexpr int kTrips = kLongBlocks - kShortBlocks;

// Block reports as a transfer sends them: the long-report ID and a Kesp frame of `code` carrying the
// blocks of `image` in turn, numbered from `first` on, so that the model files each one as a new
// block, as it does during a transfer. The payloads are the transfer's own bytes: the model's checks
// cost more on varied bytes than on a constant pattern.
std::vector<std::vector<std::uint8_t>> block_reports(std::uint16_t code, int first,
                                                     const std::vector<std::uint8_t> &image) {
    std::vector<std::vector<std::uint8_t>> reports;
    const std::size_t blocks = image.size() / 256;
    for (int i = 0; i < kTrips; ++i) {
        const auto number = static_cast<std::uint16_t>(first + i);
        const auto at = image.begin() + static_cast<long>((static_cast<std::size_t>(i) % blocks) * 256);
        std::vector<std::uint8_t> report{0x4A};
        const sim::Bytes frame =
            sim::kesp_frame(code, sim::Bytes(at, at + 256), number, static_cast<std::uint8_t>(number));
        report.insert(report.end(), frame.begin(), frame.end());
        reports.push_back(std::move(report));
    }
    return reports;
}

// The bytes of an image of `blocks` blocks (the firmware files hold them).
std::vector<std::uint8_t> image_bytes(int blocks) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * 256);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    }
    return image;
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

// The relay floor and the bare round trip of one block report, `kTrips` each, on the node
// the library has released.
struct References {
    std::vector<std::vector<std::uint8_t>> relay;
    std::vector<std::vector<std::uint8_t>> bare;
};

// Each reference is timed as a whole batch and divided by its trips, as the transfer is divided by
// its blocks: the same mean on both sides, pauses of a loaded machine included.
bool reference_trips(int node, const References &reports, const std::string &figure) {
    {
        bench::Relay relay(node);
        std::uint8_t reply[64];
        const auto start = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            if (!acknowledged(reply, relay.round_trip(reports.relay[i], reply, sizeof reply, 1000))) {
                return false;
            }
        }
        bench::samples(figure + " relay").push_back(bench::seconds(Clock::now() - start) / kTrips);
    }
    const auto start = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
        if (!bare_round_trip(node, reports.bare[i])) {
            return false;
        }
    }
    bench::samples(figure + " bare").push_back(bench::seconds(Clock::now() - start) / kTrips);
    return true;
}

// A transfer of `blocks` blocks; true when it succeeded.
using Transfer = std::function<bool(int blocks)>;

// The transfer's figures per block, each taken from two transfers of different lengths, so that the
// fixed part (listing, open, announcement, release) drops out: time per block, alternating with the
// reference batches, and the library's heap allocations per block.
void per_block(benchmark::State &state, const std::string &figure, int node, const References &reports,
               const Transfer &transfer) {
    // A first transfer takes whatever the library sets up once (the hot-plug monitor, the registry).
    if (!transfer(kShortBlocks)) {
        state.SkipWithError("the transfer failed");
        return;
    }
    if (bench::watch_library_allocations()) {
        const long before_long = bench::library_allocations();
        const bool long_one = transfer(kLongBlocks);
        const long long_count = bench::library_allocations() - before_long;
        const long before_short = bench::library_allocations();
        const bool short_one = transfer(kShortBlocks);
        const long short_count = bench::library_allocations() - before_short;
        if (long_one && short_one) {
            bench::samples(figure + " allocations")
                .push_back(static_cast<double>(long_count - short_count) / (kLongBlocks - kShortBlocks));
        }
    }
    for (auto _ : state) {
        const auto long_start = Clock::now();
        const bool long_one = transfer(kLongBlocks);
        const auto short_start = Clock::now();
        const bool short_one = transfer(kShortBlocks);
        const auto end = Clock::now();
        bench::record(state, figure + " block",
                      ((short_start - long_start) - (end - short_start)) / (kLongBlocks - kShortBlocks));
        if (!long_one || !short_one) {
            state.SkipWithError("the transfer failed");
            break;
        }
        if (!reference_trips(node, reports, figure)) {
            state.SkipWithError("a reference round trip failed");
            break;
        }
    }
}

// The image files of both lengths in a scratch folder.
struct ScratchImages {
    ScratchImages() {
        char name[] = "/tmp/torvi-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            return;
        }
        dir = name;
        for (int blocks : {kShortBlocks, kLongBlocks}) {
            const std::string path = dir + "/image-" + std::to_string(blocks) + ".bin";
            const std::vector<std::uint8_t> image = image_bytes(blocks);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(image.data()),
                       static_cast<std::streamsize>(image.size()));
            paths.push_back(path);
        }
    }
    ~ScratchImages() {
        std::error_code ignored;
        if (!dir.empty()) {
            std::filesystem::remove_all(dir, ignored);
        }
    }
    const std::string &path(int blocks) const { return paths[blocks == kShortBlocks ? 0 : 1]; }
    std::string dir;
    std::vector<std::string> paths;
};

void BM_FirmwareTransfer(benchmark::State &state) {
    sim::Terminal terminal;
    sim::CoprocessorBoard::Options options;
    options.start_in_boot_loader = true;
    sim::CoprocessorBoard board(terminal, options);
    const ScratchImages images;
    const int node = open(board.device()->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (images.paths.size() != 2 || node < 0) {
        state.SkipWithError("no image or no boot device node");
        if (node >= 0) {
            close(node);
        }
        return;
    }
    // Numbered past the image's blocks: new blocks to the boot loader, as during the transfer.
    const std::vector<std::uint8_t> image = image_bytes(kLongBlocks);
    const References reports{block_reports(0x9702, kLongBlocks + 100, image),
                             block_reports(0x9702, kLongBlocks + 100 + kTrips, image)};
    per_block(state, "firmware", node, reports, [&](int blocks) {
        board.ClearRequests();
        return AL_UpdateFirmware(images.path(blocks).c_str(), nullptr) == 0 &&
               AL_GetDownloadProgress() == 100;
    });
    close(node);
}

void BM_LogoTransfer(benchmark::State &state) {
    sim::Terminal terminal;
    sim::CoprocessorBoard board(terminal);
    std::vector<std::uint8_t> logo(static_cast<std::size_t>(kLongBlocks) * 256);
    for (std::size_t i = 0; i < logo.size(); ++i) {
        logo[i] = static_cast<std::uint8_t>(i * 29 + i / 256);
    }
    const int node = open(board.device()->Interface(0)->node_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (node < 0) {
        state.SkipWithError("co-processor node");
        return;
    }
    const References reports{block_reports(0x8002, 0, logo), block_reports(0x8002, 0, logo)};
    per_block(state, "logo", node, reports, [&](int blocks) {
        board.ClearRequests();
        return AL_DownloadOEMLogo(logo.data(), blocks * 256) == 0;
    });
    close(node);
}

BENCHMARK(BM_FirmwareTransfer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogoTransfer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    for (const char *figure : {"firmware", "logo"}) {
        const std::string name = figure;
        bench::print_exchange(name + " block (co-processor)", name + " block", name + " relay",
                              name + " bare");
        const auto &allocations = bench::samples(name + " allocations");
        if (!allocations.empty()) {
            std::printf("  %s transfer: heap allocations by the library per block %.3f (target 0)\n", figure,
                        allocations.back());
        }
    }
});

}  // namespace
