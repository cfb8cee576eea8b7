#include "macos-standin/mounted_disks.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vk::macos_standin {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mount table writes space, tab, newline and backslash in paths as \ooo octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto is_octal = [&](std::size_t j) { return j < field.size() && field[j] >= '0' && field[j] <= '7'; };
    if (field[i] == '\\' && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The whole disk that holds a block device: the device itself when the kernel lists it under
// block/, else the disk whose folder there holds the device as a partition.
std::optional<std::string> whole_disk(const fs::path& block, const std::string& device) {
  std::error_code error;
  if (device.empty()) return std::nullopt;
  if (fs::exists(block / device, error)) return device;
  // A disk may go while the folder is listed: the listing then ends, and throws nothing.
  for (fs::directory_iterator disk(block, error), end; !error && disk != end; disk.increment(error)) {
    std::error_code absent;
    if (fs::exists(disk->path() / device, absent)) return disk->path().filename().string();
  }
  return std::nullopt;
}

// Whether the kernel marks the disk that holds `source` (a device path) removable.
bool is_removable(const fs::path& sys, const std::string& source) {
  const fs::path block = sys / "block";
  auto disk = whole_disk(block, fs::path(source).filename().string());
  if (!disk) {
    // A device given through a link, such as /dev/mapper/name for dm-0.
    std::error_code error;
    const fs::path target = fs::canonical(source, error);
    if (!error) disk = whole_disk(block, target.filename().string());
  }
  if (!disk) return false;
  const auto flag = read_file(block / *disk / "removable");
  return flag && !flag->empty() && flag->front() == '1';
}

}  // namespace

std::string macos_file_system_name(std::string_view linux_type) {
  if (linux_type == "vfat") return "msdos";
  if (linux_type == "ntfs3" || linux_type == "fuseblk") return "ntfs";
  return std::string(linux_type);
}

std::vector<MountedDisk> DiskReader::list() const {
  std::vector<MountedDisk> disks;
  const auto table = read_file(roots_.mountinfo);
  if (!table) return disks;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const auto fields = split(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));

    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) continue;
    const std::string source = unescape(fields[separator + 2]);
    if (source.empty() || source.front() != '/') continue;
    disks.push_back({.mount_point = unescape(fields[4]),
                     .file_system = macos_file_system_name(fields[separator + 1]),
                     .removable = is_removable(roots_.sys, source)});
  }
  return disks;
}

}  // namespace vk::macos_standin
