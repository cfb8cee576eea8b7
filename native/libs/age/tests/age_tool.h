#pragma once

// Test helper: Debian's age tool as a peer, driven through a terminal by expect.

#include <filesystem>
#include <string_view>

namespace vk::age::testing {

// Runs `age -p` (encrypt) or `age -d` (decrypt) from `input` to `output`, answering the
// passphrase prompts; gives age's exit status.
int run_age_encrypt(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view passphrase);
int run_age_decrypt(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view passphrase);

}  // namespace vk::age::testing
