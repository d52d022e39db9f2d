// The display exchange with the simulated terminal's web view watching and a page open on it: the
// stream read as a browser reads it and the state fetched as the page does after events. The view
// must not slow the model: the figure is compared with the same exchange without a view.
#ifdef TORVI_BENCH_WEB
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "TorviPeripheral.h"
#include "bench/bench_common.h"
#include "sim/models/customer_display.h"
#include "sim/terminal.h"
#include "web_view.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The benchmark's network namespace is new: its loopback device is down until brought up.
bool BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

std::atomic<long> g_streamed{0};

void DisplayExchange(benchmark::State &state, bool page) {
    sim::Terminal terminal;
    std::unique_ptr<sim::web::WebView> view;
    std::atomic<bool> done{false};
    std::thread stream;
    std::thread poller;
    if (page) {
        if (!BringLoopbackUp()) {
            state.SkipWithError("no loopback");
            return;
        }
        view = std::make_unique<sim::web::WebView>(sim::web::WebOptions{});
        view->Watch(terminal);
        view->Start();
    }
    auto display = terminal.Plug(sim::CustomerDisplaySpec());
    terminal.Attach<sim::CustomerDisplayModel>(*display, 0, 0);
    if (page) {
        const int port = view->port();
        const std::string token = view->token();
        stream = std::thread([&done, port, token] {
            httplib::Client c("127.0.0.1", port);
            c.Get("/events?token=" + token, [&done](const char *, size_t n) {
                g_streamed += static_cast<long>(n);
                return !done.load();
            });
        });
        // The page fetches the state at most every 100 ms while events come.
        poller = std::thread([&done, port, token] {
            httplib::Client c("127.0.0.1", port);
            while (!done) {
                (void)c.Get("/state", {{"X-Torvi-Token", token}});
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    if (AL_CDx_Open(0, nullptr) != 0) {
        state.SkipWithError("no display");
    } else {
        for (int i = 0; i < 10; ++i) AL_CDx_Clear();
        for (auto _ : state) {
            const auto start = Clock::now();
            const int r = AL_CDx_Clear();
            bench::record(state, page ? "web_page" : "web_none", Clock::now() - start);
            if (r != 0) {
                state.SkipWithError("an exchange failed");
                break;
            }
        }
    }
    done = true;
    AL_CDx_Clear();  // an event for the stream to end on
    AL_CDx_Close();
    if (stream.joinable()) stream.join();
    if (poller.joinable()) poller.join();
    view.reset();
}

void BM_WebViewDisplayExchangeWithoutPage(benchmark::State &state) {
    DisplayExchange(state, false);
}
void BM_WebViewDisplayExchangeWithPage(benchmark::State &state) {
    DisplayExchange(state, true);
}

BENCHMARK(BM_WebViewDisplayExchangeWithoutPage)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebViewDisplayExchangeWithPage)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

const bool kReported = bench::add_report([] {
    const double none = bench::median(bench::samples("web_none"));
    const double page = bench::median(bench::samples("web_page"));
    if (none > 0 && page > 0) {
        std::printf(
            "  web view: AL_CDx_Clear with a page open and streaming %.1f us / without %.1f us = %.3f "
            "(target <= 1.05; %ld bytes streamed)\n",
            page * 1e6, none * 1e6, page / none, g_streamed.load());
    }
});

}  // namespace
#endif
