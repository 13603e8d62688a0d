#pragma once

// Paired sampling of a path and its limit: both are timed alternately in one run, and the
// counters give each median and 95th percentile with their ratios (path / limit).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/connection.h"

namespace kivo::bench {

inline int sampleCount() {
  const char* value = std::getenv("KIVO_BENCH_SAMPLES");
  const int count = value ? std::atoi(value) : 9;
  return std::max(count, 1);
}

// The q-quantile of the samples, interpolated between neighbours.
inline double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  const double at = q * static_cast<double>(samples.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, samples.size() - 1);
  return samples[below] + (samples[above] - samples[below]) * (at - static_cast<double>(below));
}

template <class F>
double millisecondsOf(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline void report(benchmark::State& state, const std::vector<double>& path,
                   const std::vector<double>& limit, std::size_t rows) {
  const double pathMedian = quantile(path, 0.5), pathP95 = quantile(path, 0.95);
  const double limitMedian = quantile(limit, 0.5), limitP95 = quantile(limit, 0.95);
  state.counters["median_ms"] = pathMedian;
  state.counters["p95_ms"] = pathP95;
  state.counters["limit_median_ms"] = limitMedian;
  state.counters["limit_p95_ms"] = limitP95;
  state.counters["ratio_median"] = pathMedian / limitMedian;
  state.counters["ratio_p95"] = pathP95 / limitP95;
  state.counters["rows"] = static_cast<double>(rows);
}

// Runs a path and its limit once each, the one that went second last time going first now, so
// that a warm cache or a pending flush favours neither.
template <class Path, class Limit>
void alternately(bool& pathFirst, Path&& path, Limit&& limit) {
  if (pathFirst) {
    path();
    limit();
  } else {
    limit();
    path();
  }
  pathFirst = !pathFirst;
}

// A path and its limit each timed once per iteration, alternating which goes first so that a
// warm cache or a pending flush favours neither; the counters are the means and their ratio.
struct AlternatingTimes {
  std::chrono::steady_clock::duration path{}, limit{};
  bool pathFirst = true;

  template <class Path, class Limit>
  void time(Path&& timePath, Limit&& timeLimit) {
    auto add = [](std::chrono::steady_clock::duration& total, auto&& run) {
      const auto start = std::chrono::steady_clock::now();
      run();
      total += std::chrono::steady_clock::now() - start;
    };
    alternately(
        pathFirst, [&] { add(path, timePath); }, [&] { add(limit, timeLimit); });
  }

  // "<pathName>_ms", "<limitName>_ms" and "ratio".
  void report(benchmark::State& state, const std::string& pathName,
              const std::string& limitName) const {
    auto millis = [&](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count() /
             static_cast<double>(state.iterations());
    };
    state.counters[pathName + "_ms"] = millis(path);
    state.counters[limitName + "_ms"] = millis(limit);
    state.counters["ratio"] = millis(path) / millis(limit);
  }
};

// Steps through every row of a statement and reads each column, as a caller of the rows would.
inline std::size_t bareRows(Connection& c, const std::string& sql,
                            const std::vector<DatabaseValue>& arguments) {
  auto statement = c.prepare(sql);
  statement.bindValues(arguments);
  std::size_t rows = 0, bytes = 0;
  while (statement.step()) {
    for (int i = 0; i < statement.columnCount(); ++i) bytes += statement.columnTextView(i).size();
    ++rows;
  }
  benchmark::DoNotOptimize(bytes);
  return rows;
}

}  // namespace kivo::bench
