#pragma once

// Test helper: reads an age v1 document with one scrypt recipient, checking everything the age
// tool checks (header form, header MAC, every chunk's tag, the last-chunk flag).

#include <expected>
#include <string>
#include <string_view>

namespace vk::lockdown_core::age::testing {

// The plaintext, or why the document was refused.
std::expected<std::string, std::string> decrypt(std::string_view document, std::string_view passphrase);

}  // namespace vk::lockdown_core::age::testing
