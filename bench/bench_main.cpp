// torvi_bench: every benchmark of bench/ on the simulated terminal, then each file's closing report.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "bench/bench_common.h"
#include "sim/sandbox.h"

namespace bench {

namespace {

std::map<std::string, std::vector<double>> &all_samples() {
    static std::map<std::string, std::vector<double>> by_figure;
    return by_figure;
}

std::vector<std::function<void()>> &reports() {
    static std::vector<std::function<void()>> registered;
    return registered;
}

}  // namespace

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> &samples(const std::string &figure) {
    return all_samples()[figure];
}

void record(benchmark::State &state, const std::string &figure, Clock::duration d) {
    state.SetIterationTime(seconds(d));
    samples(figure).push_back(seconds(d));
}

bool add_report(std::function<void()> report) {
    reports().push_back(std::move(report));
    return true;
}

}  // namespace bench

int main(int argc, char **argv) {
    const std::string why = sim::EnterSandbox();
    if (!why.empty()) {
        std::fprintf(stderr, "torvi_bench: cannot enter the simulated terminal's private namespaces: %s\n",
                     why.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nmedians and ratios\n");
    for (const auto &report : bench::reports()) {
        report();
    }
    return 0;
}
