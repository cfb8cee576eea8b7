// The recovery log's cost, each side measured as a child process of its own from start to exit
// (wall time, and processor time from the child's own resource usage), alternating sides in every
// repetition so that both meet the same load:
//   ScryptOursVsLibsodium     one scrypt derivation at work factor 18 through our own scrypt (the
//                             one the log uses) and through libsodium's;
//   RecoveryLogWriteVsAge     one recovery-log write (serialize, scrypt, encrypt, atomic rewrite)
//                             at factor 18 against `age -p` encrypting the same plaintext, which
//                             always uses factor 18; age reads its passphrase from a terminal, so
//                             it runs on a pseudo-terminal that this process answers directly;
//   the peak memory of one write: the write child's peak resident size less that of a child that
//   does nothing.
// The ratios (medians, ours over theirs) are printed on lines of their own at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "age/age.h"
#include "lockdown-core/recovery_log.h"
#include "test-files/test_files.h"

namespace {

using namespace vk::lockdown_core;
namespace age = vk::age;

constexpr int kWorkFactor = 18;  // age -p's own, and the most the log calibrates to
constexpr std::string_view kPassphrase = "Zq0vT3xKpL9mW2nRZq0vT3xKpL9mW2nRZq0vT3xKpL9mW2nRZq0vT3xKpL9mW2nR";

// A record the size of a real roll-back operation.
const std::string kRecord =
    R"json({"id":"-1010","definitionId":"1010","definitionName":"AssistantBlocker","name":"AssistantBlocker",)json"
    R"json("description":"Blocks macos assistant (Siri)","isEnabled":true,"isArchived":false,)json"
    R"json("requireAdministrator":false,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",)json"
    R"json("parameters":[{"order":0,"value":{"booleanVal":false}}],"operationPlatform":[]})json";

struct Usage {
  bool ok = false;
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  double peak_mib = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Waits for `pid` and reads its resource usage.
Usage reap(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  return Usage{.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0,
               .wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               .cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime),
               .peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Runs `work` in a forked child; the child exits with 0 when `work` succeeds.
Usage in_child(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return reap(pid, start);
}

// `age -p -o output input` on a pseudo-terminal, answering both passphrase prompts.
Usage age_encrypt(const std::filesystem::path& input, const std::filesystem::path& output) {
  const auto start = std::chrono::steady_clock::now();
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    ::execlp("age", "age", "-p", "-o", output.c_str(), input.c_str(), nullptr);
    ::_exit(127);
  }
  std::string seen;
  for (char buffer[256];;) {
    pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 60'000) <= 0) break;
    const auto got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once age has closed the terminal
    seen.append(buffer, static_cast<std::size_t>(got));
    // Each prompt ("Enter passphrase ...:", "Confirm passphrase:") is answered once.
    if (const auto prompt = seen.find("passphrase"); prompt != std::string::npos && seen.find(':', prompt) != std::string::npos) {
      const std::string answer = std::string(kPassphrase) + "\r";
      if (::write(terminal, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      seen.clear();
    }
  }
  ::close(terminal);
  return reap(pid, start);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Samples {
  std::vector<double> wall, cpu;
  void add(const Usage& usage) {
    wall.push_back(usage.wall);
    cpu.push_back(usage.cpu);
  }
};

Samples our_scrypt, sodium_scrypt, log_write, age_write;
std::optional<double> write_peak_mib;

bool sodium_scrypt_key() {
  const std::array<std::uint8_t, age::kSaltSize> salt{};
  std::string salted(age::kScryptLabel);
  salted.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  age::Key key;
  return sodium_init() >= 0 &&
         crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()),
                                               kPassphrase.size(), reinterpret_cast<const std::uint8_t*>(salted.data()),
                                               salted.size(), std::uint64_t{1} << kWorkFactor, 8, 1, key.data(),
                                               key.size()) == 0;
}

void ScryptOursVsLibsodium(benchmark::State& state) {
  const std::array<std::uint8_t, age::kSaltSize> salt{};
  for (auto _ : state) {
    const auto ours = in_child([&] { return age::scrypt_key(kPassphrase, salt, kWorkFactor).has_value(); });
    const auto theirs = in_child(sodium_scrypt_key);
    if (!ours.ok || !theirs.ok) {
      state.SkipWithError("scrypt failed");
      break;
    }
    our_scrypt.add(ours);
    sodium_scrypt.add(theirs);
    state.SetIterationTime(ours.wall);
  }
  state.counters["ours_cpu_s"] = median(our_scrypt.cpu);
  state.counters["libsodium_cpu_s"] = median(sodium_scrypt.cpu);
  state.counters["libsodium_wall_s"] = median(sodium_scrypt.wall);
}
BENCHMARK(ScryptOursVsLibsodium)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void RecoveryLogWriteVsAge(benchmark::State& state) {
  vk::test_files::TempDir dir;
  auto log = RecoveryLog::open(dir / "log", "qz_recovery_log", kWorkFactor).value();
  vk::test_files::write_file(dir / "plain", "[" + kRecord + "]");
  const auto idle = in_child([] { return true; });
  for (auto _ : state) {
    // The child writes to the log the parent opened; the parent's list stays as it was.
    const auto ours = in_child([&] { return log.operation_started(-1010, kRecord).has_value(); });
    const auto theirs = age_encrypt(dir / "plain", dir / "plain.age");
    if (!ours.ok || !theirs.ok) {
      state.SkipWithError(ours.ok ? "age -p failed" : "recovery-log write failed");
      break;
    }
    log_write.add(ours);
    age_write.add(theirs);
    write_peak_mib = std::max(write_peak_mib.value_or(0), ours.peak_mib - idle.peak_mib);
    state.SetIterationTime(ours.wall);
  }
  state.counters["write_cpu_s"] = median(log_write.cpu);
  state.counters["age_cpu_s"] = median(age_write.cpu);
  state.counters["age_wall_s"] = median(age_write.wall);
  state.counters["write_peak_MiB"] = write_peak_mib.value_or(0);
}
BENCHMARK(RecoveryLogWriteVsAge)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratio(const char* what, const Samples& ours, const Samples& theirs) {
  if (ours.wall.empty() || theirs.wall.empty()) return;
  std::printf("%s, wall: %.2f\n", what, median(ours.wall) / median(theirs.wall));
  std::printf("%s, cpu: %.2f\n", what, median(ours.cpu) / median(theirs.cpu));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("ratio our scrypt / libsodium scrypt (factor 18)", our_scrypt, sodium_scrypt);
  print_ratio("ratio recovery-log write / age -p (factor 18)", log_write, age_write);
  if (write_peak_mib) std::printf("peak memory of one recovery-log write: %.0f MiB\n", *write_peak_mib);
  return 0;
}
