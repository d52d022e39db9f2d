// Shared by the bench files: samples by figure, medians, and the closing reports each file adds.
// Every bench/*.cpp is part of torvi_bench; a file records its samples and registers a report that
// prints its medians and ratios after all benchmarks ran.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
double median(std::vector<double> v);
// Seconds per iteration of a figure, in the order recorded.
std::vector<double> &samples(const std::string &figure);
// Sets the iteration's manual time and keeps the sample.
void record(benchmark::State &state, const std::string &figure, Clock::duration d);
// A closing report, printed after every benchmark ran; registered at static initialisation.
bool add_report(std::function<void()> report);

}  // namespace bench
