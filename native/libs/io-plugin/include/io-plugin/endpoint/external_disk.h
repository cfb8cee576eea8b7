#pragma once

// One mounted USB disk as an endpoint. Reads walk the whole disk (folders whose names begin
// with "." are passed over; links are followed only while they stay on the disk, and no folder
// is entered twice); writes put one file at the top level, never through a link, by way of a
// temporary file that is synced and renamed, so that a pulled disk holds the old file or the
// new one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io-plugin/endpoint/io.h"
#include "macos-standin/mounted_disks.h"
#include "runtime/time.h"

namespace vk::io_plugin {

class ExternalDisk final : public IO {
 public:
  // How long a caller waits for a write before it reports the disk as hung; the write is then given
  // up, and its answer file never put in place. A rename under way at that time is waited for
  // kRenameLimit more, as only its end tells whether the file is there. The frontend waits longer
  // than both together, so that it hears how the write ended.
  static constexpr std::chrono::seconds kWriteLimit{30};
  static constexpr std::chrono::seconds kRenameLimit{10};
  // A disk decides how many files and folders a read meets: of each kind of line about them (found,
  // read, a link off the disk, a folder that cannot be listed) one read logs this many a minute in
  // full, and then only counts them.
  static constexpr std::uint64_t kEntryLinesInFull = 64;

  // `clock` measures the write limit (the real clock unless a test gives another); it must
  // outlive the disk's writes.
  ExternalDisk(Uuid id, std::string path, std::shared_ptr<const macos_standin::DiskReader> disks,
               runtime::Clock& clock = runtime::default_clock())
      : id_(id), path_(std::move(path)), disks_(std::move(disks)), clock_(&clock) {}

  Uuid get_id() const override { return id_; }
  std::string get_info() const override { return path_; }
  // A disk that is no longer mounted reads as holding no files.
  asio::awaitable<std::expected<Files, Error>> read(std::string pattern) const override;
  // Fails with "disk is not mounted" when the disk has gone, for a name that is not one plain
  // file name, and when the disk has not finished the write within the write limit ("the disk
  // did not answer in time": the file is not written) or a rename begun by then within the rename
  // limit.
  asio::awaitable<std::expected<void, Error>> write(std::string file_name, std::string content) const override;

  // Whether a disk is still mounted at this endpoint's path (asks for a fresh disk list).
  bool is_still_mounted() const;

  // Every file under `path`, depth first, in the order the folders list them.
  static std::vector<std::string> get_file_paths_in_dir(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  Uuid id_;
  std::string path_;
  std::shared_ptr<const macos_standin::DiskReader> disks_;
  runtime::Clock* clock_;
};

// `ExternalDisk { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, path: "/Volumes/EXAM" }`.
void write_debug(tracing::DebugWriter& w, const ExternalDisk& disk);

// Whether two paths name the same place component by component (a trailing separator does not
// count).
bool same_path(std::string_view a, std::string_view b);

}  // namespace vk::io_plugin
