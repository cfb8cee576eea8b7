// The recovery log's cost, each side measured as a child process from start to exit (wall time,
// and processor time from the child's own resource usage), the sides alternating round by round
// so that both meet the same load:
//   scrypt: one derivation at work factor 18 through our own scrypt (the one the log uses) and
//           through libsodium's, each in a forked child of this process;
//   write:  a fresh process of this program that opens the log and writes one record (serialize,
//           scrypt, encrypt, atomic rewrite) at factor 18, against a fresh `age -p` encrypting the
//           same plaintext, which always uses factor 18; age reads its passphrase from a
//           terminal, so it runs on a pseudo-terminal that this process answers directly;
//   the peak memory of one write: each whole process's peak resident size, from the resource
//   usage of that child alone, in the same rounds.
// The ratios (ours over theirs) are printed with the medians.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratios/interleaved.h"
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
    if (const auto prompt = seen.find("passphrase");
        prompt != std::string::npos && seen.find(':', prompt) != std::string::npos) {
      const std::string answer = std::string(kPassphrase) + "\r";
      if (::write(terminal, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      seen.clear();
    }
  }
  ::close(terminal);
  return reap(pid, start);
}

// This program run afresh with `arguments`, as a whole process like age.
Usage self_process(std::vector<std::string> arguments) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("bench_lockdown-core-recovery-log")};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  return reap(pid, start);
}

// The child's side of a write: opens the log in `folder` and records one operation.
int write_one_record(const char* folder) {
  auto log = RecoveryLog::open(folder, "qz_recovery_log", kWorkFactor);
  return log && log->operation_started(-1010, kRecord) ? 0 : 1;
}

bool sodium_scrypt_key() {
  const std::array<std::uint8_t, age::kSaltSize> salt{};
  std::string salted(age::kScryptLabel);
  salted.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  age::Key key;
  return sodium_init() >= 0 && crypto_pwhash_scryptsalsa208sha256_ll(
                                   reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size(),
                                   reinterpret_cast<const std::uint8_t*>(salted.data()), salted.size(),
                                   std::uint64_t{1} << kWorkFactor, 8, 1, key.data(), key.size()) == 0;
}

// What a side's rounds used beside their wall time, the warm-up's first.
struct Kept {
  std::vector<double> cpu;
  std::vector<double> peak_mib;
  // Drops the warm-up's figures.
  void drop_warm_up() {
    cpu.erase(cpu.begin());
    peak_mib.erase(peak_mib.begin());
  }
};

// A side's samples: its wall time goes to the comparison, its processor time and peak memory are
// kept beside.
vk::bench::Sample sampled(std::function<Usage()> run, Kept& kept) {
  return [run = std::move(run), &kept]() -> std::optional<double> {
    const Usage usage = run();
    if (!usage.ok) return std::nullopt;
    kept.cpu.push_back(usage.cpu);
    kept.peak_mib.push_back(usage.peak_mib);
    return usage.wall;
  };
}

// "  <what>: ours 12 ms, reference 10 ms (medians), ratio 1.20"
void print_medians(const char* what, const char* unit, double scale, const std::vector<double>& ours,
                   const std::vector<double>& theirs) {
  const double our_median = vk::bench::median(ours), their_median = vk::bench::median(theirs);
  std::printf("  %s: ours %.0f %s, reference %.0f %s (medians), ratio %.2f\n", what, our_median * scale, unit,
              their_median * scale, unit, our_median / their_median);
}

// Compares the two sides' wall and processor times; with `peak_memory`, their processes' peak
// resident sizes too.
bool compare(const char* label, std::function<Usage()> ours, std::function<Usage()> theirs, bool peak_memory = false) {
  Kept our_usage, their_usage;
  const auto result = vk::bench::compare_samples(label, sampled(std::move(ours), our_usage),
                                                 sampled(std::move(theirs), their_usage), 7);
  if (!result) return false;
  our_usage.drop_warm_up();
  their_usage.drop_warm_up();
  print_medians("processor time", "ms", 1e3, our_usage.cpu, their_usage.cpu);
  if (peak_memory)
    print_medians("peak memory of the whole process", "MiB", 1, our_usage.peak_mib, their_usage.peak_mib);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-one-record") return write_one_record(argv[2]);

  const std::array<std::uint8_t, age::kSaltSize> salt{};
  bool ok = compare(
      "scrypt at factor 18, ours / libsodium (forked children)",
      [&] { return in_child([&] { return age::scrypt_key(kPassphrase, salt, kWorkFactor).has_value(); }); },
      [] { return in_child(sodium_scrypt_key); });

  vk::test_files::TempDir dir;
  vk::test_files::write_file(dir / "plain", "[" + kRecord + "]");
  ok = ok && compare(
                 "recovery-log write / age -p at factor 18 (whole processes)",
                 [&] {
                   return self_process({"--write-one-record", (dir / "log").string()});
                 },
                 [&] { return age_encrypt(dir / "plain", dir / "plain.age"); }, true);
  return ok ? 0 : 1;
}
