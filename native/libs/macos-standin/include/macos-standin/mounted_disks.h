#pragma once

// The system-information reader's list of mounted disks. Here it reads the real mount table
// (/proc/self/mountinfo) and the kernel's removable flag of each whole disk
// (/sys/block/<disk>/removable); both roots can point at fixture files for tests. File system
// names are given as macOS names them (msdos, exfat, ntfs), so that code above sees one platform.

#include <filesystem>
#include <string>
#include <vector>

namespace vk::macos_standin {

struct MountedDisk {
  std::string mount_point;  // as bytes, as the system reports it
  std::string file_system;  // such as msdos, exfat, ntfs, apfs, ext4
  bool removable = false;

  bool operator==(const MountedDisk&) const = default;
};

class DiskReader {
 public:
  struct Roots {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
  };

  DiskReader() = default;
  explicit DiskReader(Roots roots) : roots_(std::move(roots)) {}

  // A fresh list of every mounted disk, the start-up disk among them, in mount-table order:
  // each mount whose source is a device path. An unreadable mount table gives no disks.
  std::vector<MountedDisk> list() const;

  const Roots& roots() const { return roots_; }

 private:
  Roots roots_;
};

// The macOS name of a Linux file system type: vfat is msdos, ntfs3 and fuseblk (ntfs-3g) are
// ntfs; other names are kept.
std::string macos_file_system_name(std::string_view linux_type);

}  // namespace vk::macos_standin
