// The process monitor's labelling of every process of one snapshot of this machine's process
// table (read once, so that every side labels the same processes): with every executable's
// signature checked afresh, and as the monitor scans every few seconds, with what its last scan
// found remembered, each beside the same labelling without signature checks (every executable
// counts as verified) that starts and keeps its state the same way. Nothing is signalled: the
// application registry is empty.
// The sides alternate and the medians are printed; so is the time of reading the table itself.

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_ratios/interleaved.h"
#include "lockdown-macos/process_monitor.h"

namespace {

using vk::lockdown_macos::ProcessMonitorState;
using vk::lockdown_macos::SignatureVerifier;
using Clock = std::chrono::steady_clock;

std::size_t label_all(const vk::macos_standin::ProcessTable& table, ProcessMonitorState& state,
                      const SignatureVerifier& verify) {
  std::size_t restricted = 0;
  for (const auto& [pid, process] : table.processes()) {
    restricted += vk::lockdown_macos::label_process(state, process, verify) ? 1 : 0;
  }
  return restricted;
}

// A fresh state each time, so that every process goes through every check.
std::function<void()> fresh_scan(const vk::macos_standin::ProcessTable& table, SignatureVerifier verify) {
  return [&table, verify = std::move(verify)] {
    ProcessMonitorState state;
    benchmark::DoNotOptimize(label_all(table, state, verify));
  };
}

// The monitor's own state, kept from scan to scan.
std::function<void()> kept_scan(const vk::macos_standin::ProcessTable& table, ProcessMonitorState& state,
                                SignatureVerifier verify) {
  return [&table, &state, verify = std::move(verify)] { benchmark::DoNotOptimize(label_all(table, state, verify)); };
}

void print_table_reads(std::size_t processes) {
  std::vector<double> reads;
  for (int i = 0; i < 15; ++i) {
    vk::macos_standin::ProcessTable table;
    const auto start = Clock::now();
    table.refresh();
    reads.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("reading the process table (%zu processes): median %s over 15 reads\n", processes,
              vk::bench::readable(vk::bench::median(reads)).c_str());
}

}  // namespace

int main() {
  vk::macos_standin::ProcessTable table;
  table.refresh();
  print_table_reads(table.processes().size());

  const SignatureVerifier verified = [](const std::filesystem::path&, std::stop_token) {
    return vk::lockdown_macos::SignatureCheck();
  };
  const auto verify = vk::lockdown_macos::configured_signature_verifier();
  // Seconds a round: fewer rounds.
  bool ok = vk::bench::compare("labelling, every executable's signature checked / no checks", fresh_scan(table, verify),
                               fresh_scan(table, verified), 7)
                .has_value();

  // The first scan of a run checks every executable once; both sides have had theirs.
  ProcessMonitorState remembered, remembered_unchecked;
  (void)label_all(table, remembered, verify);
  (void)label_all(table, remembered_unchecked, verified);
  std::printf("%zu executables checked\n", remembered.signatures.size());
  ok = ok && vk::bench::compare("labelling, checks remembered from the last scan / no checks, each keeping its state",
                                kept_scan(table, remembered, verify), kept_scan(table, remembered_unchecked, verified))
                 .has_value();
  return ok ? 0 : 1;
}
