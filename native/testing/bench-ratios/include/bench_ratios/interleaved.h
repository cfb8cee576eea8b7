// Side-by-side timing of our work and its reference: the two sides run in alternating rounds
// (ours, theirs, ours, theirs, ...) so that both meet the same load, and the line printed gives
// both medians and the median of the rounds' ratios (ours over theirs).
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "12.3 ms", "450 ns": a duration in seconds in the unit that reads best.
inline std::string readable(double seconds) {
  if (seconds >= 1) return fmt::format("{:.3f} s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
  if (seconds >= 1e-6) return fmt::format("{:.2f} µs", seconds * 1e6);
  return fmt::format("{:.1f} ns", seconds * 1e9);
}

// The machine's load averages over 1, 5 and 15 minutes, as printed beside a comparison's numbers.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

struct Result {
  double ours = 0;    // median seconds per call
  double theirs = 0;  // median seconds per call
  double ratio = 0;   // median of the rounds' ratios (the medians' ratio when a reference read 0)
};

// The medians of the rounds of both sides, and the median of the rounds' ratios. A reference under
// one tick of its clock (a CPU time of 0) has no ratio of its own: the medians' ratio stands for
// the rounds' then (infinite when the reference's median is 0 too).
inline Result summarize(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < ours.size() && round < theirs.size(); ++round)
    ratios.push_back(ours[round] / theirs[round]);
  const double ours_median = median(ours), theirs_median = median(theirs);
  const bool unseen = std::ranges::find(theirs, 0.0) != theirs.end();
  return {
      .ours = ours_median, .theirs = theirs_median, .ratio = !unseen ? median(ratios) : ours_median / theirs_median};
}

// "1.23", or "n/a" for a reference that took no measurable time.
inline std::string ratio_text(double ratio) {
  return std::isfinite(ratio) ? fmt::format("{:.2f}", ratio) : std::string("n/a");
}

// Runs one warm-up sample of each side, then `rounds` alternating ones, and gives the rounds' values;
// nothing when a sample failed (said on stderr).
template <class Value>
std::optional<std::pair<std::vector<Value>, std::vector<Value>>> alternate(
    std::string_view label, const std::function<std::optional<Value>()>& ours,
    const std::function<std::optional<Value>()>& theirs, int rounds) {
  if (!ours() || !theirs()) {
    fmt::print(stderr, "{}: the warm-up round failed\n", label);
    return std::nullopt;
  }
  std::vector<Value> our_values, their_values;
  for (int round = 0; round < rounds; ++round) {
    const auto a = ours();
    const auto b = a ? theirs() : std::nullopt;
    if (!a || !b) {
      fmt::print(stderr, "{}: round {} failed ({})\n", label, round, a ? "reference" : "ours");
      return std::nullopt;
    }
    our_values.push_back(*a);
    their_values.push_back(*b);
  }
  return std::pair(std::move(our_values), std::move(their_values));
}

// One sample of a side: the seconds its work took, or nothing when the work failed.
using Sample = std::function<std::optional<double>()>;

// Alternates `rounds` samples of each side after one warm-up sample of each, and prints the
// comparison under `label`; nothing when a sample failed (said on stderr).
inline std::optional<Result> compare_samples(std::string_view label, const Sample& ours, const Sample& theirs,
                                             int rounds = 15) {
  const auto values = alternate<double>(label, ours, theirs, rounds);
  if (!values) return std::nullopt;
  const Result result = summarize(values->first, values->second);
  fmt::print("{}: ours {}, reference {} (medians of {} alternating rounds), ratio {}\n", label, readable(result.ours),
             readable(result.theirs), rounds, ratio_text(result.ratio));
  return result;
}

// One sample of a side in parts, such as the seconds of each of its processes, in the order of
// the parts' names.
using Parts = std::vector<double>;
using PartsSample = std::function<std::optional<Parts>()>;

struct PartsResult {
  std::vector<Result> parts;
  Result total;  // of the parts' sums
};

// As compare_samples, for samples in parts: prints a line for each part and one for their sum.
inline std::optional<PartsResult> compare_parts(std::string_view label, const std::vector<std::string>& names,
                                                const PartsSample& ours, const PartsSample& theirs, int rounds = 15) {
  const auto values = alternate<Parts>(label, ours, theirs, rounds);
  if (!values) return std::nullopt;
  const auto column = [](const std::vector<Parts>& samples, std::size_t part) {
    std::vector<double> column;
    for (const Parts& sample : samples) column.push_back(part < sample.size() ? sample[part] : 0.0);
    return column;
  };
  const auto sums = [](const std::vector<Parts>& samples) {
    std::vector<double> sums;
    for (const Parts& sample : samples) sums.push_back(std::accumulate(sample.begin(), sample.end(), 0.0));
    return sums;
  };
  PartsResult result;
  fmt::print("{} (medians of {} alternating rounds):\n", label, rounds);
  const auto print = [](std::string_view name, const Result& part) {
    fmt::print("  {:<20} ours {:>10}, reference {:>10}, ratio {}\n", name, readable(part.ours), readable(part.theirs),
               ratio_text(part.ratio));
  };
  for (std::size_t part = 0; part < names.size(); ++part) {
    result.parts.push_back(summarize(column(values->first, part), column(values->second, part)));
    print(names[part], result.parts.back());
  }
  result.total = summarize(sums(values->first), sums(values->second));
  print("all of them", result.total);
  return result;
}

// Times calls of two functions, each round a batch of calls long enough to time (the same count
// on both sides, set so that our batch takes about `round_seconds`); times are per call.
inline std::optional<Result> compare(std::string_view label, const std::function<void()>& ours,
                                     const std::function<void()>& theirs, int rounds = 15,
                                     double round_seconds = 0.05) {
  using Clock = std::chrono::steady_clock;
  const auto batch_seconds = [](const std::function<void()>& work, std::size_t calls) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) work();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::size_t calls = 1;
  for (double taken = batch_seconds(ours, calls); taken < round_seconds / 4 && calls < (std::size_t{1} << 40);
       taken = batch_seconds(ours, calls)) {
    calls = taken <= 0 ? calls * 16 : std::max(calls * 2, static_cast<std::size_t>(calls * round_seconds / taken));
  }
  const auto per_call = [&](const std::function<void()>& work) -> Sample {
    return [&work, calls, &batch_seconds] { return batch_seconds(work, calls) / static_cast<double>(calls); };
  };
  return compare_samples(label, per_call(ours), per_call(theirs), rounds);
}

}  // namespace vk::bench
