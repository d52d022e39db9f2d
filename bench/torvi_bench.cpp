// End-to-end benchmarks on the simulated terminal, each reported as a median and a ratio:
//   exchange overhead  AL_CDx_Clear against an immediately answering display, over the relay floor
//                      (the same bytes through the bench's own receive thread: target at most 1.02)
//                      and over a bare write/poll/read round trip, each reference on a
//                      pseudo-terminal pair of its own answered by the same display model, the three
//                      alternating, with the library's heap allocations per exchange (target: 0);
//   open cost          AL_CDx_Open with "/dev" holding 5,000 nodes;
//   refused write      AL_CDx_Clear on a display without an output endpoint, which returns without
//                      waiting for the reply time-out;
//   listing cost       get_usb_devices with 128 over 16 bound interfaces, "/dev" holding 5,000
//                      nodes (near linear: about 8, or less when the fixed part dominates);
//   hot-plug latency   from sending the "remove" uevent to a waiting io_pollin(-1) returning
//                      (target: under 2 ms).
// The figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorviPeripheral.h"
#include "bench/alloc_count.h"
#include "bench/bench_common.h"
#include "sim/models/customer_display.h"
#include "sim/sandbox.h"
#include "sim/terminal.h"
#include "sim/uevent.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::median;
using bench::record;
using bench::seconds;

// The bytes AL_CDx_Clear puts on the wire for display type 0, written, waited for and read back on a
// bare pseudo-terminal. Kept out of line under its own name so that instruction counts find it.
const std::uint8_t kClearRequest[] = {0x50, 0x20, 0x00, 0x1F, 0x02, 0x09, 0x02, 0xE9, 0x03};

extern "C" __attribute__((noinline)) bool bench_bare_round_trip(int fd) {
    std::uint8_t reply[262];
    if (write(fd, kClearRequest, sizeof kClearRequest) != static_cast<ssize_t>(sizeof kClearRequest)) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 200) == 1 && read(fd, reply, sizeof reply) == 6 && reply[2] == 0x1F;
}

// AL_CDx_Clear, the bare round trip and the relay floor alternate, so that all see the same load on
// the machine; each of the two references has its own pseudo-terminal pair and display model.
void BM_ExchangeOverhead(benchmark::State &state) {
    sim::Terminal terminal;
    auto display = terminal.Plug(sim::CustomerDisplaySpec());
    terminal.Attach<sim::CustomerDisplayModel>(*display, 0, 0);
    bench::BarePty<sim::CustomerDisplayModel> bare(0);
    bench::BarePty<sim::CustomerDisplayModel> relayed(0);
    bench::Relay relay(relayed.node());
    if (AL_CDx_Open(0, nullptr) != 0 || !bare.ready() || !relayed.ready() || !relay.ready()) {
        state.SkipWithError("no display");
        return;
    }
    // The first exchanges fill whatever the channel keeps for later ones; the steady state follows.
    for (int i = 0; i < 10; ++i) {
        AL_CDx_Clear();
    }
    std::uint8_t reply[262];
    const bool counting = bench::watch_library_allocations();
    const long allocations_before = bench::library_allocations();
    long exchanges = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const int r = AL_CDx_Clear();
        record(state, "clear", Clock::now() - start);
        start = Clock::now();
        const bool ok = bench_bare_round_trip(bare.node());
        bench::samples("pty").push_back(seconds(Clock::now() - start));
        start = Clock::now();
        const int relayed_reply =
            relay.round_trip(kClearRequest, sizeof kClearRequest, reply, sizeof reply, 200);
        bench::samples("relay").push_back(seconds(Clock::now() - start));
        if (r != 0 || !ok || relayed_reply != 6 || reply[2] != 0x1F) {
            state.SkipWithError("an exchange failed");
            break;
        }
        ++exchanges;
    }
    if (counting && exchanges > 0) {
        bench::samples("allocations")
            .push_back(static_cast<double>(bench::library_allocations() - allocations_before) /
                       static_cast<double>(exchanges));
    }
    AL_CDx_Close();
}

// Opening the display through the registry with a "/dev" of 5,000 nodes: the listing read and the
// node search dominate.
void BM_OpenWithManyNodes(benchmark::State &state) {
    sim::Terminal terminal;
    auto display = terminal.Plug(sim::CustomerDisplaySpec());
    terminal.Attach<sim::CustomerDisplayModel>(*display, 0, 0);
    terminal.AddDummyDevNodes(5000);
    for (auto _ : state) {
        const auto start = Clock::now();
        const int r = AL_CDx_Open(0, nullptr);
        record(state, "open", Clock::now() - start);
        AL_CDx_Close();
        if (r != 0) {
            state.SkipWithError("no display");
            break;
        }
    }
}

// A display whose interface has no output endpoint refuses the write: the result comes at once,
// without the reply time-out.
void BM_RefusedWrite(benchmark::State &state) {
    sim::Terminal terminal;
    sim::UsbDeviceSpec desc = sim::CustomerDisplaySpec();
    desc.configs[0].interfaces[0].endpoints = {{0x81, 3, 64, 1, 'm'}};
    auto display = terminal.Plug(desc);
    terminal.Attach<sim::CustomerDisplayModel>(*display, 0, 0);
    if (AL_CDx_Open(0, nullptr) != 0) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const int r = AL_CDx_Clear();
        record(state, "refused", Clock::now() - start);
        if (r != -2) {
            state.SkipWithError("the write was not refused");
            break;
        }
    }
    AL_CDx_Close();
}

// A device with `count` HID interfaces, each with a raw HID node.
sim::UsbDeviceSpec many_interfaces(int count, int port) {
    sim::UsbDeviceSpec desc =
        sim::HidDeviceSpec(0x1234, static_cast<std::uint16_t>(0x0100 + port), "Bench", "Torvi");
    desc.port = port;
    const sim::InterfaceSpec first = desc.configs[0].interfaces[0];
    desc.configs[0].interfaces.clear();
    for (int i = 0; i < count; ++i) {
        sim::InterfaceSpec intf = first;
        intf.number = i;
        desc.configs[0].interfaces.push_back(intf);
    }
    return desc;
}

int count_nodes(const std::filesystem::path &dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

void BM_Listing(benchmark::State &state) {
    const int interfaces = static_cast<int>(state.range(0));
    sim::Terminal terminal;
    for (int i = 0; i < interfaces / 16; ++i) {
        terminal.Plug(many_interfaces(16, i));
    }
    const int present = count_nodes("/dev");
    terminal.AddDummyDevNodes(std::max(0, 5000 - present));
    state.counters["dev_nodes"] = count_nodes("/dev");
    const std::string figure = "listing" + std::to_string(interfaces);
    for (auto _ : state) {
        const auto start = Clock::now();
        usb_device *tree = get_usb_devices();
        record(state, figure, Clock::now() - start);
        if (tree == nullptr) {
            state.SkipWithError("no listing");
            break;
        }
        free_usb_devices(tree);
    }
}

void BM_HotplugLatency(benchmark::State &state) {
    sim::Terminal terminal;
    auto device = terminal.Plug(sim::CustomerDisplaySpec());
    terminal.Attach<sim::CustomerDisplayModel>(*device, 0, 0);
    char busnum[8];
    char devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", device->bus());
    std::snprintf(devnum, sizeof devnum, "%03d", device->number());
    unsigned seqnum = 50000;
    for (auto _ : state) {
        state.PauseTiming();
        io_device *handle = AL_RequestDevice(nullptr, 1);
        if (handle == nullptr) {
            state.SkipWithError("no channel");
            break;
        }
        std::atomic<bool> waiting{false};
        Clock::time_point returned;
        std::thread waiter([&] {
            waiting = true;
            io_pollin(handle, -1);
            returned = Clock::now();
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(1ms);  // the waiter is inside io_pollin by now
        const std::string event =
            sim::FormatUevent("remove@" + device->devpath(),
                              {"ACTION=remove", "DEVPATH=" + device->devpath(), "SUBSYSTEM=usb",
                               "DEVTYPE=usb_device", std::string("BUSNUM=") + busnum,
                               std::string("DEVNUM=") + devnum, "SEQNUM=" + std::to_string(++seqnum)});
        const auto sent = Clock::now();
        terminal.SendUevent(event);
        waiter.join();
        record(state, "hotplug", returned - sent);
        AL_ReleaseDevice(handle);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ExchangeOverhead)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenWithManyNodes)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusedWrite)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing)->Arg(16)->Arg(128)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotplugLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    const double clear = median(bench::samples("clear"));
    const double pty = median(bench::samples("pty"));
    const double l16 = median(bench::samples("listing16"));
    const double l128 = median(bench::samples("listing128"));
    const double hotplug = median(bench::samples("hotplug"));
    const double open = median(bench::samples("open"));
    const double refused = median(bench::samples("refused"));
    if (clear > 0 && pty > 0) {
        std::printf("  exchange overhead: AL_CDx_Clear %.1f us / bare pty round trip %.1f us = %.2f\n",
                    clear * 1e6, pty * 1e6, clear / pty);
    }
    bench::print_exchange("display (AL_CDx_Clear)", "clear", "relay", "pty");
    if (!bench::samples("allocations").empty()) {
        std::printf("  heap allocations by the library per exchange: %.2f (target 0)\n",
                    bench::samples("allocations").back());
    }
    if (open > 0) {
        std::printf("  open cost: AL_CDx_Open with 5,000 nodes in /dev %.2f ms\n", open * 1e3);
    }
    if (refused > 0) {
        std::printf(
            "  refused write: AL_CDx_Clear without an output endpoint returns in %.3f ms "
            "(the reply time-out is 200 ms)\n",
            refused * 1e3);
    }
    if (l16 > 0 && l128 > 0) {
        std::printf(
            "  listing cost: get_usb_devices 128 interfaces %.2f ms / 16 interfaces %.2f ms = %.2f "
            "(near linear: ~8)\n",
            l128 * 1e3, l16 * 1e3, l128 / l16);
    }
    if (hotplug > 0) {
        std::printf("  hot-plug latency: uevent sent to io_pollin(-1) returning %.3f ms (target < 2 ms)\n",
                    hotplug * 1e3);
    }
});

}  // namespace
