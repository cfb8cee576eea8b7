// A console reporter that prints, after the table, ratios of two benchmarks' real times per
// iteration, each on a line of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vk::bench {

struct Ratio {
  std::string ours;
  std::string theirs;
  std::string label = {};  // the line's text before the ratio; empty: "ours / theirs"
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      const double ours = time_of(ratio.ours), theirs = time_of(ratio.theirs);
      if (ours <= 0 || theirs <= 0) continue;
      const std::string label = ratio.label.empty() ? ratio.ours + " / " + ratio.theirs : ratio.label;
      fmt::print("{}: {:.2f}\n", label, ours / theirs);
    }
  }

 private:
  // A benchmark by its name, or by the name it was declared with when the run's name carries
  // suffixes such as "/real_time"; 0 when it did not run.
  double time_of(const std::string& name) const {
    for (const auto& [run_name, time] : times_) {
      if (run_name == name || run_name.starts_with(name + "/")) return time;
    }
    return 0;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

}  // namespace vk::bench
