// An update feed's answer: the release description is read, and its signature (the base64 of a
// minisign signature file) is checked against a fixed public key, as an update's installation
// would check it. The corpus holds a release signed with that key, so that mutations reach every
// step of the signature check.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.h"
#include "shell/updater.h"

namespace {

// A throw-away minisign key pair made for this corpus (key id 1D3316EAB12EFB8A); its secret key
// was discarded. The signed package is the text below.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUQzMzE2RUFCMTJFRkI4QQpSV1NLK3k2eDZoWXpIY0k1QUZDOXoyWFlU"
    "cUFNTklQTUJmSzFIVk9HM1FQZllEM1MxRW4xTmVYTAo=";
constexpr std::string_view kPackage = "package bytes";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto release = vk::shell::read_release(vk::fuzz::text_of(data, size));
  if (!release) return 0;
  const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(kPackage.data()), kPackage.size());
  (void)vk::shell::verify_signature(package, release->signature, kPublicKey, release->version);
  return 0;
}
