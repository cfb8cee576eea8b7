/*
 * Runs expect as a child process on a script that drives age, with the mode and both paths as
 * arguments and the passphrase in the environment. Both entry points go through run_age, which
 * blocks until the child has ended.
 */
#include "age_tool.h"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace vk::age::testing {
namespace {

int run_age(const char* mode, const std::filesystem::path& input, const std::filesystem::path& output,
            std::string_view passphrase) {
  std::vector<std::string> env{"AGE_PASSPHRASE=" + std::string(passphrase)};
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  // The pointers refer to the strings in env, so env must be complete before this loop and stay
  // unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string script = AGE_EXPECT_SCRIPT;
  std::string in = input.string();
  std::string out = output.string();
  std::string program = "expect";
  std::string flag = "-f";
  std::string mode_arg = mode;
  std::vector<char*> argv{program.data(), flag.data(), script.data(), mode_arg.data(), in.data(), out.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "expect", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and gives -1, like a failed spawn.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int run_age_encrypt(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view passphrase) {
  return run_age("encrypt", input, output, passphrase);
}

int run_age_decrypt(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view passphrase) {
  return run_age("decrypt", input, output, passphrase);
}

}  // namespace vk::age::testing
