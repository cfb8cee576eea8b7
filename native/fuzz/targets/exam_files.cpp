// The content of a file on a USB disk, read as an exam file and as a saved state. An exam file
// that reads is converted to the current exam record, and a saved state to its answer file; both
// outputs must be well-formed JSON that the strict reader accepts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/reader.h"
#include "vornekal-models/qze.h"
#include "vornekal-models/qze_deprecated.h"
#include "vornekal-models/qzr_deprecated.h"
#include "vornekal-models/qzsr.h"

namespace {

using vk::fuzz::check;
namespace models = vk::models;

bool well_formed(std::string_view json) {
  return vk::json::read_document(json, [](vk::json::Reader& reader) { return reader.skip_value(); }).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::text_of(data, size);
  if (auto file = models::qze_deprecated::read_qze_deprecated(text)) {
    if (auto exam = models::qze::from_deprecated(std::move(*file))) {
      if (const auto json = models::qze::to_json(*exam)) check(well_formed(*json), "the exam record is JSON");
    }
  }
  if (auto state = models::qzsr::read_qzsr(text)) {
    const auto answers = models::qzr_deprecated::from_saved_state(std::move(*state));
    check(well_formed(models::qzr_deprecated::to_json(answers)), "the answer file is JSON");
  }
  return 0;
}
