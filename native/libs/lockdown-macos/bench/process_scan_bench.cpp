// One scan of the process monitor over this machine's whole process table: reading the table
// and labelling every process, without signature checks (every executable counts as verified),
// with every executable's signature checked afresh, and as the monitor scans every few seconds,
// with the outcomes remembered per executable file. Nothing is signalled: the application
// registry is empty. Prints the ratios to the scan without checks at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>

#include "bench_ratios/ratio_reporter.h"
#include "lockdown-macos/process_monitor.h"

namespace {

using vk::lockdown_macos::ProcessMonitorState;
using vk::lockdown_macos::SignatureVerifier;

std::size_t scan(ProcessMonitorState& state, const SignatureVerifier& verify) {
  state.system.refresh();
  std::size_t restricted = 0;
  for (const auto& [pid, process] : state.system.processes()) {
    restricted += vk::lockdown_macos::label_process(state, process, verify) ? 1 : 0;
  }
  return restricted;
}

void set_processes(benchmark::State& state, const ProcessMonitorState& scanned) {
  state.counters["processes"] = static_cast<double>(scanned.system.processes().size());
}

void scan_without_signature_checks(benchmark::State& state) {
  const SignatureVerifier verified = [](const std::filesystem::path&, std::stop_token) { return vk::lockdown_macos::SignatureCheck(); };
  ProcessMonitorState scanned;
  for (auto _ : state) {
    // A fresh state each time, so that every process goes through every check.
    scanned = ProcessMonitorState();
    benchmark::DoNotOptimize(scan(scanned, verified));
  }
  set_processes(state, scanned);
}

void scan_checking_every_executable(benchmark::State& state) {
  const auto verify = vk::lockdown_macos::configured_signature_verifier();
  ProcessMonitorState scanned;
  for (auto _ : state) {
    scanned = ProcessMonitorState();
    benchmark::DoNotOptimize(scan(scanned, verify));
  }
  set_processes(state, scanned);
}

void scan_with_remembered_checks(benchmark::State& state) {
  const auto verify = vk::lockdown_macos::configured_signature_verifier();
  ProcessMonitorState scanned;
  (void)scan(scanned, verify);  // the first scan of a run checks every executable once
  for (auto _ : state) benchmark::DoNotOptimize(scan(scanned, verify));
  set_processes(state, scanned);
  state.counters["executables"] = static_cast<double>(scanned.signatures.size());
}

BENCHMARK(scan_without_signature_checks)->Unit(benchmark::kMillisecond);
BENCHMARK(scan_checking_every_executable)->Unit(benchmark::kMillisecond);
BENCHMARK(scan_with_remembered_checks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vk::bench::RatioReporter reporter({{"scan_checking_every_executable", "scan_without_signature_checks"},
                                     {"scan_with_remembered_checks", "scan_without_signature_checks"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
