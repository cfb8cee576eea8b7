#pragma once

namespace vk::json::detail {

// The end of the run of well-formed multi-byte UTF-8 characters that begins at `p`: `p` itself
// when it begins with an ASCII byte or with bytes that are not UTF-8. The characters are checked
// one after another in one loop: a scanner that went back to its block scan after each one would
// pay a block load per character of a text written in a non-Latin script.
const char* skip_multibyte_run(const char* p, const char* end);

}  // namespace vk::json::detail
