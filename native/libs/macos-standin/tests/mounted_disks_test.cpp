/*
 * Checks how DiskReader joins a mount table with the removable flags kept under sys/block. The
 * fixture writes both into a temporary folder, and the tests compare the mount point, file system
 * name and removable flag of each listed disk. The mapping of file system names is also tested on
 * its own.
 */
#include "macos-standin/mounted_disks.h"

#include <fstream>

#include <gtest/gtest.h>

namespace vk::macos_standin {
namespace {

namespace fs = std::filesystem;

// A mount table and a /sys tree in a temporary folder.
class Fixture {
 public:
  Fixture()
      : root_(fs::temp_directory_path() / ("disks-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(root_ / "sys" / "block");
  }
  ~Fixture() { fs::remove_all(root_); }

  // Partitions are folders inside their disk's folder, and only the disk has a removable file. For
  // sdb1 the reader therefore has to find sdb before it can read the flag.
  void disk(const std::string& name, bool removable, std::initializer_list<std::string> partitions = {}) {
    const fs::path dir = root_ / "sys" / "block" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "removable") << (removable ? "1\n" : "0\n");
    for (const auto& partition : partitions) fs::create_directories(dir / partition);
  }
  void mounts(const std::string& table) { std::ofstream(root_ / "mountinfo") << table; }
  DiskReader reader() const { return DiskReader({.mountinfo = root_ / "mountinfo", .sys = root_ / "sys"}); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// The rows for proc and tmpfs and the malformed line must be dropped, and the rest keep the
// table's order. \040 is the octal escape for a space in a mount point. sdc is mounted whole,
// without a partition, and sdz1 has no folder under sys/block, so it counts as not removable.
TEST(MountedDisks, ReadsTheMountTableAndTheRemovableFlagOfTheWholeDisk) {
  Fixture fixture;
  fixture.disk("vda", false, {"vda1"});
  fixture.disk("sdb", true, {"sdb1"});
  fixture.disk("sdc", true);
  fixture.disk("sdd", false, {"sdd1"});
  fixture.disk("sde", true, {"sde1"});
  fixture.mounts(
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "40 27 8:17 / /media/user/EXAM\\040STICK rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 27 8:32 / /media/c rw - exfat /dev/sdc rw\n"
      "42 27 8:49 / /mnt/data rw - ntfs3 /dev/sdd1 rw\n"
      "43 27 8:65 / /media/ntfs rw - fuseblk /dev/sde1 rw\n"
      "44 27 0:50 / /tmp rw - tmpfs tmpfs rw\n"
      "45 27 8:81 / /media/gone rw - vfat /dev/sdz1 rw\n"
      "malformed line\n");
  const std::vector<MountedDisk> expected{
      {"/", "ext4", false},          {"/media/user/EXAM STICK", "msdos", true},
      {"/media/c", "exfat", true},   {"/mnt/data", "ntfs", false},
      {"/media/ntfs", "ntfs", true}, {"/media/gone", "msdos", false},
  };
  EXPECT_EQ(fixture.reader().list(), expected);
}

// mounts() is not called here, so the mountinfo file does not exist.
TEST(MountedDisks, AnUnreadableMountTableListsNoDisks) {
  Fixture fixture;
  EXPECT_TRUE(fixture.reader().list().empty());
}

// ext4 and msdos show that some names pass through unchanged.
TEST(MountedDisks, FileSystemNames) {
  const std::pair<std::string, std::string> cases[] = {{"vfat", "msdos"},   {"exfat", "exfat"}, {"ntfs3", "ntfs"},
                                                       {"fuseblk", "ntfs"}, {"ext4", "ext4"},   {"msdos", "msdos"}};
  for (const auto& [linux_type, name] : cases) EXPECT_EQ(macos_file_system_name(linux_type), name);
}

}  // namespace
}  // namespace vk::macos_standin
