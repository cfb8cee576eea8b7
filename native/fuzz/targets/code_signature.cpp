// The bytes of a program's executable file, as the process monitor reads them: the Mach-O reader
// walks every slice, its embedded signature, the code directory and the code pages, and the whole
// check runs over the same bytes (with no trusted root, so that it can never succeed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "check.h"
#include "lockdown-macos/code_signature.h"
#include "lockdown-macos/macho.h"

namespace {

using vk::fuzz::check;
namespace macho = vk::lockdown_macos::macho;

void walk_slice(const macho::Slice& slice) {
  const auto signature = macho::code_signature(slice);
  if (!signature || !*signature || !(*signature)->code_directory) return;
  const auto directory = macho::code_directory(*(*signature)->code_directory);
  if (!directory) return;
  const std::size_t size = macho::digest_size(directory->digest_type);
  check(directory->code_digests.size() == directory->code_digest_count * size, "the code digests fill their slots");
  for (std::size_t i = 0; i < directory->code_digest_count; ++i) {
    check(directory->code_digest(i).size() == size, "a code digest has its type's size");
  }
  const auto digests = macho::code_page_digests(slice, directory->digest_type, directory->page_size);
  if (digests) check(digests->bytes.size() == digests->count() * digests->size, "the page digests fill their slots");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (const auto file = macho::parse(bytes)) {
    for (std::size_t i = 0; i < file->slice_count(); ++i) {
      const auto slice = file->slice(i);
      check(slice.has_value(), "every counted slice can be taken");
      check((*slice)->bytes.data() >= bytes.data() &&
                (*slice)->bytes.data() + (*slice)->bytes.size() <= bytes.data() + size,
            "a slice lies inside the file");
      walk_slice(**slice);
    }
  }
  const vk::lockdown_macos::CodeSignatureTrust no_roots;
  check(!vk::lockdown_macos::verify_executable_image(bytes, no_roots).has_value(), "nothing verifies without a root");
  return 0;
}
