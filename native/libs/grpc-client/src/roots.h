#pragma once
// The roots that backend channels trust: the system's root certificates, read once and again only
// when their file changes, with the built-in root (ISRG Root X1) beside them; and whether a
// channel may rely on gRPC's one decoded store of them.

#include <sys/stat.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vk::grpc_client {

// What tells one version of a file from another without reading it.
struct FileVersion {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileVersion> of(const char* path);
  bool operator==(const FileVersion& other) const;
};

// One reading of the system's roots file, and the backend's roots made of it.
struct Roots {
  FileVersion version;
  std::string system;   // the file's certificates
  std::string backend;  // those and the built-in root
};

// Every backend channel needs the system's roots, and the ping rebuilds four channels twice every
// 5 s while the backend is out of reach: the file is read once, and again only when it changes,
// which one stat per channel tells. A file without a certificate is not read again either.
std::expected<std::shared_ptr<const Roots>, std::string> current_roots();

// Whether a channel trusting `roots` may leave them to gRPC's process-wide store (its default
// roots), which gRPC decodes once, instead of having them decoded for itself.
bool shared_by_grpc(const std::shared_ptr<const Roots>& roots);

// OpenSSL 3.0 fills its decoder and key-management caches the first time a certificate is
// decoded, and threads doing that at once can crash inside it: gRPC decodes the roots of each
// channel as it starts connecting, and several channels connect at once. Decoding the first roots
// once, on the calling thread, before any channel connects fills those caches.
void prepare_certificate_decoding(const std::string& pem);

}  // namespace vk::grpc_client
