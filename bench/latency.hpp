// Latency figures the round-trip benchmarks report: p50 and p99 of the samples,
// in microseconds, as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace tessel::bench {

// The p-quantile (0..1) of the samples, nearest rank; the samples are copied.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Sets the counters <prefix>p50_us and <prefix>p99_us; nothing for no samples.
inline void report(benchmark::State& state, const std::vector<double>& us,
                   const std::string& prefix = "") {
  if (us.empty()) return;
  state.counters[prefix + "p50_us"] = percentile(us, 0.50);
  state.counters[prefix + "p99_us"] = percentile(us, 0.99);
}

}  // namespace tessel::bench
