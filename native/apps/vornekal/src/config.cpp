/*
 * Supplies the application name, the session identifier and the update address. Each is computed
 * on the first call and kept in a function-local static, so later calls return the same string,
 * and a change of the environment after the first call to APP_NAME has no effect.
 */
#include "config.h"

#include <uuid/uuid.h>

#include <cstdlib>

#include "context/configuration.h"

namespace vk::app::config {
namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    // Bounds for the second byte only; some lead bytes narrow them below.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Narrowed bounds refuse overlong forms after E0 and F0, surrogates after ED and values
      // above U+10FFFF after F4. For example E0 80 80 fails because 80 is below A0.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string app_name_from(const char* value) {
  // An unset variable or one that is not UTF-8 gives the default name.
  if (value != nullptr && valid_utf8(value)) return value;
  return "Vornekal";
}

const std::string& APP_NAME() {
  static const std::string name = app_name_from(std::getenv("APP_NAME"));
  return name;
}

const std::string& SESSION_ID() {
  static const std::string id = [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of text and the terminating null.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text);
  }();
  return id;
}

const std::string& UPDATES_ENDPOINT() {
  // The doubled braces stay in the string as they are, since it is joined with + and not
  // formatted.
  static const std::string endpoint = "https://" + std::string(context::build::update_endpoint_host) +
                                      "/update/vornekal/vornekal/{{target}}/{{current_version}}";
  return endpoint;
}

}  // namespace vk::app::config
