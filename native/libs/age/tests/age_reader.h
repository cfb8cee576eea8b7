#pragma once

// Test helper: reads an age v1 document with a passphrase, as the age tool does: every stanza is
// parsed, whatever its type; a document for other recipients (no stanza whose type is exactly
// "scrypt") is "no match", and a scrypt stanza must be the only one. Then it checks the header
// MAC, every chunk's tag and the last-chunk flag.

#include <expected>
#include <string>
#include <string_view>

namespace vk::age::testing {

// The plaintext, or why the document was refused.
std::expected<std::string, std::string> decrypt(std::string_view document, std::string_view passphrase);

}  // namespace vk::age::testing
