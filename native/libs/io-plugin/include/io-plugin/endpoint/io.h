#pragma once

// An endpoint: one place that files are read from and written to, known by a UUID. The only
// kind is a mounted USB disk (ExternalDisk). Every operation may run from several tasks at once.

#include <expected>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "io-plugin/error.h"
#include "runtime/uuid.h"

namespace vk::io_plugin {

using runtime::Uuid;
using runtime::UuidHash;

// File name (the last path component) to the file's whole content.
using Files = std::map<std::string, std::string>;

class IO {
 public:
  virtual ~IO() = default;

  virtual Uuid get_id() const = 0;
  // What the frontend is shown of the endpoint: for a disk, its mount path.
  virtual std::string get_info() const = 0;
  // The files whose full path the regular expression `pattern` matches anywhere.
  virtual asio::awaitable<std::expected<Files, Error>> read(std::string pattern) const = 0;
  virtual asio::awaitable<std::expected<void, Error>> write(std::string file_name, std::string content) const = 0;
};

using SharedEndpoint = std::shared_ptr<const IO>;

}  // namespace vk::io_plugin
