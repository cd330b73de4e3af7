// The main of the Google Benchmark programs that compare ours with a peer:
// repetitions run in random interleaved order (no side runs all of its
// repetitions back to back), only the aggregates are reported, and each
// benchmark given WithSpread reports its median with quartiles and extremes.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_stats.h"

namespace kivbench {

// Adds min, q1, q3 and max to a benchmark's median (and mean, stddev).
inline void WithSpread(benchmark::internal::Benchmark *b)
{
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return Summarise(v).min; });
    b->ComputeStatistics("q1", [](const std::vector<double> &v) { return Summarise(v).q1; });
    b->ComputeStatistics("q3", [](const std::vector<double> &v) { return Summarise(v).q3; });
    b->ComputeStatistics("max", [](const std::vector<double> &v) { return Summarise(v).max; });
}

// Runs the registered benchmarks with the given repetitions, interleaved;
// flags on the command line come later and so win.
inline int RunInterleaved(int argc, char **argv, int repetitions, const char *mintime)
{
    std::vector<std::string> words = {argv[0], "--benchmark_repetitions=" + std::to_string(repetitions),
                                      "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_report_aggregates_only=true",
                                      std::string("--benchmark_min_time=") + mintime};
    for (int i = 1; i < argc; i++)
        words.push_back(argv[i]);
    std::vector<char *> args;
    for (std::string &w : words)
        args.push_back(w.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kivbench
