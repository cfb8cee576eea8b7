/*
 * Keeps each value in a function-local static, which C++ initialises once even when several
 * threads arrive together, so later changes to the environment have no effect.
 */
#include "app_constants.h"

#include <cstdlib>

#include "context/configuration.h"
#include "json/utf8.h"
#include "runtime/uuid.h"

namespace vk::app::constants {

std::string app_name_from(const char* value) {
  if (value != nullptr && json::valid_utf8(value)) return value;
  return "Vornekal";
}

const std::string& APP_NAME() {
  static const std::string name = app_name_from(std::getenv("APP_NAME"));
  return name;
}

const std::string& SESSION_ID() {
  static const std::string id = runtime::Uuid::random_v4().to_string();
  return id;
}

const std::string& UPDATES_ENDPOINT() {
  // The double-brace parts stay in the string as placeholders; nothing here fills them in.
  static const std::string endpoint = "https://" + std::string(context::build::update_endpoint_host) +
                                      "/update/vornekal/vornekal/{{target}}/{{current_version}}";
  return endpoint;
}

}  // namespace vk::app::constants
