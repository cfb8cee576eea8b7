// One recovery-log write (serialize, scrypt, encrypt, atomic rewrite) beside the age tool
// encrypting the same plaintext with `age -p` at the same work factor (18, the tool's own; its
// time includes starting expect and age).

#include <benchmark/benchmark.h>

#include "../tests/age_tool.h"
#include "../tests/test_files.h"
#include "lockdown-core/recovery_log.h"

namespace {

using namespace vk::lockdown_core;

constexpr int kAgeToolWorkFactor = 18;

// A record the size of a real roll-back operation.
const std::string kRecord =
    R"json({"id":"-1010","definitionId":"1010","definitionName":"AssistantBlocker","name":"AssistantBlocker",)json"
    R"json("description":"Blocks macos assistant (Siri)","isEnabled":true,"isArchived":false,)json"
    R"json("requireAdministrator":false,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",)json"
    R"json("parameters":[{"order":0,"value":{"booleanVal":false}}],"operationPlatform":[]})json";

void recovery_log_write(benchmark::State& state) {
  testing::TempDir dir;
  auto log = RecoveryLog::open(dir.path(), "qz_recovery_log", static_cast<int>(state.range(0))).value();
  for (auto _ : state) {
    if (!log.operation_started(-1010, kRecord)) state.SkipWithError("write failed");
    state.PauseTiming();
    (void)log.clear_log();
    state.ResumeTiming();
  }
}
BENCHMARK(recovery_log_write)->Arg(kAgeToolWorkFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

void age_tool_encrypt(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "[" + kRecord + "]");
  for (auto _ : state) {
    if (age::testing::run_age_encrypt(dir / "plain", dir / "file.age", "Zq0vT3xKpL9mW2nR") != 0) {
      state.SkipWithError("age -p failed");
    }
  }
}
BENCHMARK(age_tool_encrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
