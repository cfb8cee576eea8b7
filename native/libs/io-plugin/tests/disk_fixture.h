/*
 * Disks records the plugged disks in a map and writes the whole mount table afresh after each
 * change, while the /sys tree only gains entries. A reader is given paths under the root, so one
 * made earlier can see later changes. The free functions read and write whole files for the tests.
 */
#pragma once

// Disks made of temporary folders: a mount table and a /sys tree under one temporary root that
// a DiskReader reads, so that tests plug, unplug and swap disks by rewriting the table.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "macos-standin/mounted_disks.h"
#include "test-files/test_files.h"

namespace vk::io_plugin::testing {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, just like an empty one.
inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so a read that follows sees the
  // whole text.
  std::ofstream(file, std::ios::binary) << text;
}

inline fs::path testdata(const std::string& name) {
  const char* dir = std::getenv("VK_TESTDATA_DIR");
  return fs::path(dir ? dir : "testdata") / name;
}

using test_files::TempDir;

struct FixtureDisk {
  std::string linux_type = "vfat";
  bool removable = true;
};

class Disks {
 public:
  Disks() {
    fs::create_directories(root_.path() / "sys" / "block");
    write_table();
  }

  // Mounts a disk at <root>/media/<name> (its folder is kept when it is unplugged).
  fs::path plug(const std::string& name, FixtureDisk disk = {}) {
    // Each plug takes a new letter, even for a name used before: the first disk is sdb with
    // partition sdb1, the next sdc with sdc1.
    const std::string device = "sd" + std::string(1, static_cast<char>('b' + next_device_++));
    const fs::path block = root_.path() / "sys" / "block" / device;
    fs::create_directories(block / (device + "1"));
    write_text(block / "removable", disk.removable ? "1\n" : "0\n");
    fs::create_directories(mount_point(name));
    mounted_[name] = {device + "1", disk.linux_type};
    write_table();
    return mount_point(name);
  }
  void unplug(const std::string& name) {
    mounted_.erase(name);
    write_table();
  }

  fs::path mount_point(const std::string& name) const { return root_.path() / "media" / name; }
  std::shared_ptr<const macos_standin::DiskReader> reader() const {
    return std::make_shared<const macos_standin::DiskReader>(
        macos_standin::DiskReader::Roots{.mountinfo = root_.path() / "mountinfo", .sys = root_.path() / "sys"});
  }

 private:
  void write_table() {
    std::string table = "27 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n";
    int id = 40;
    // The first disk's row gets id 40 and names 27, the root row, as its parent; ids are dealt out
    // again in name order at each write.
    for (const auto& [name, mount] : mounted_) {
      table += std::to_string(id++) + " 27 8:17 / " + mount_point(name).string() + " rw,nosuid - " + mount.second +
               " /dev/" + mount.first + " rw\n";
    }
    write_text(root_.path() / "mountinfo", table);
  }

  TempDir root_;
  int next_device_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> mounted_;  // name: device, type
};

}  // namespace vk::io_plugin::testing
