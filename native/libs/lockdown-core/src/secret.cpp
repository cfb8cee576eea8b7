/*
 * Overwrites the secret's bytes through OpenSSL, whose call the compiler does not drop as a dead
 * store, and only then clears the string, since clearing first would leave a size of 0 to
 * overwrite.
 */
#include "lockdown-core/secret.h"

#include <openssl/crypto.h>

namespace vk::lockdown_core {

void SecretString::wipe() {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace vk::lockdown_core
