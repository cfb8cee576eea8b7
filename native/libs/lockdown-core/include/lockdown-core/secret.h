#pragma once

#include <string>
#include <string_view>

namespace vk::lockdown_core {

// A text that is never shown and whose memory is wiped when it is dropped or replaced.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  std::string_view view() const { return text_; }

 private:
  void wipe();

  std::string text_;
};

}  // namespace vk::lockdown_core
