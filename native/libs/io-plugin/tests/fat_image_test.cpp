// One real FAT file system: an image formatted by mkfs.vfat and mounted through a loop device,
// found by the monitor in the real mount table, read and written back through the plugin. It
// needs root, a free loop device and the kernel's vfat driver, and is skipped with the reason
// where the machine lacks one of them.

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "runtime/process.h"

namespace vk::io_plugin {
namespace {

using namespace vk::io_plugin::testing;

std::expected<void, std::string> run(std::vector<std::string> argv) {
  const std::string program = argv.front();
  auto done = runtime::run({.argv = std::move(argv)});
  if (!done) return std::unexpected(program + ": " + std::string(done.error().message()));
  if (!done->status.success()) return std::unexpected(program + ": " + done->err);
  return {};
}

// The device mounted at `mount_point`, from the real mount table.
std::string device_at(const fs::path& mount_point) {
  std::istringstream table(read_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() > 4 && words[4] == mount_point.string() && words.end() - separator > 2) return *(separator + 2);
  }
  return {};
}

class MountedImage {
 public:
  explicit MountedImage(const fs::path& dir) : image_(dir / "stick.img"), mount_point_(dir / "EXAMSTICK") {}
  ~MountedImage() {
    if (mounted_) (void)run({"umount", mount_point_.string()});
  }

  std::expected<void, std::string> mount() {
    std::ofstream(image_).close();
    fs::resize_file(image_, 16u << 20);
    if (auto made = run({"mkfs.vfat", "-n", "EXAMSTICK", image_.string()}); !made) return made;
    fs::create_directories(mount_point_);
    if (auto mounted = run({"mount", "-o", "loop", image_.string(), mount_point_.string()}); !mounted) return mounted;
    mounted_ = true;
    return {};
  }
  const fs::path& mount_point() const { return mount_point_; }

 private:
  fs::path image_;
  fs::path mount_point_;
  bool mounted_ = false;
};

TEST(FatImage, ReadsAnExamFileAndWritesTheAnswerFileBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
  TempDir dir;
  MountedImage image(dir.path());
  if (auto mounted = image.mount(); !mounted) {
    GTEST_SKIP() << "cannot mount a FAT image on this machine (loop device and vfat driver needed): "
                 << mounted.error();
  }
  write_text(image.mount_point() / "exams" / "exam.qze", read_text(testdata("exam-files/exam.qze")));

  // A loop device is not removable; a /sys of our own marks it so, beside the real mount table.
  const std::string device = fs::path(device_at(image.mount_point())).filename().string();
  ASSERT_FALSE(device.empty());
  write_text(dir.path() / "sys" / "block" / device / "removable", "1\n");
  AppHarness app(std::make_shared<const macos_standin::DiskReader>(
      macos_standin::DiskReader::Roots{.mountinfo = "/proc/self/mountinfo", .sys = dir.path() / "sys"}));

  const std::string id = AppHarness::id_of(app.start(), image.mount_point());
  EXPECT_EQ(app.call("read_to_qze", {{"ids", {id}}, {"pattern", R"(\.qze$)"}}),
            pairs({{"exam.qze", read_text(testdata("exam-files/exam.qze.json"))}}));
  EXPECT_EQ(app.call("write", {{"ids", {id}},
                               {"fileName", "ANSWERS.QZR"},
                               {"rawData", read_text(testdata("answer-files/saved-state.json"))}}),
            Json(nullptr));
  EXPECT_EQ(read_text(image.mount_point() / "ANSWERS.QZR"), read_text(testdata("answer-files/answer.qzr")));
}

}  // namespace
}  // namespace vk::io_plugin
