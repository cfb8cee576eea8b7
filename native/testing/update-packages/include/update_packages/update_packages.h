#pragma once
// Update packages for tests: gzip-compressed tar archives written entry by entry (hostile ones
// included), and a minisign key pair made by the minisign tool with signatures made by it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk::update_packages {

// One archive entry, exactly as written.
struct Entry {
  enum class Type { File, Directory, Symlink, Hardlink, Fifo };
  std::string path;
  Type type = Type::File;
  std::string content;  // a file's bytes, or a link's target
  mode_t perm = 0644;
};

std::string make_archive(const std::vector<Entry>& entries);

// A key pair without password in `dir` (made if missing). Throws when the tool fails.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path dir);
  // The base64 of the public key file, as the application's configuration holds it.
  const std::string& pubkey() const { return pubkey_; }
  // The base64 of the signature file of `content`; prehashed unless `legacy`.
  std::string sign(std::string_view content, const std::string& trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
  std::string pubkey_;
};

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace vk::update_packages
