/*
 * Checks how a disk is walked, read and written, then path comparison, the endpoint table and the
 * USB drive filter. The disk tests share a fixture with one set of fake disks and a runtime that
 * runs the coroutines to their end. They plug a disk, prepare its folder directly through the file
 * system, act through ExternalDisk, and compare the answer or the folder afterwards. The tests at
 * the end need no runtime and stand outside the fixture.
 */
#include "io-plugin/endpoint/external_disk.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "disk_fixture.h"
#include "io-plugin/endpoint/factory.h"
#include "io-plugin/endpoint_monitor/external_disk_monitor.h"
#include "runtime/runtime.h"
#include "tracing/testing.h"

namespace vk::io_plugin {
namespace {

using namespace vk::io_plugin::testing;

class ExternalDiskTest : public ::testing::Test {
 protected:
  // Each call makes a separate object with a fresh random id, but all of them look at the same
  // mount table, so an unplug shows in objects made before it too.
  ExternalDisk disk_at(const fs::path& path) { return ExternalDisk(Uuid::random_v4(), path.string(), disks_.reader()); }

  // Blocks until the coroutine has finished, so a temporary disk passed by the caller outlives the
  // read.
  std::expected<Files, Error> read(const ExternalDisk& disk, std::string pattern) {
    return runtime_.block_on(disk.read(std::move(pattern)));
  }
  std::expected<void, Error> write(const ExternalDisk& disk, std::string name, std::string content) {
    return runtime_.block_on(disk.write(std::move(name), std::move(content)));
  }

  runtime::Runtime runtime_{2};
  Disks disks_;
};

TEST_F(ExternalDiskTest, ReadsMatchingFilesFromEveryFolderButHiddenOnes) {
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "exam.qze", "top");
  write_text(stick / "term" / "spring" / "biology.qze", "nested");
  write_text(stick / "notes.txt", "not matched");
  write_text(stick / ".hidden" / "secret.qze", "hidden folder");
  write_text(stick / ".trash.qze", "hidden file");
  write_text(stick / "exam.qze.bak", "no match at the end");

  // The dollar sign ties the match to the end of the path, which leaves out exam.qze.bak. Results
  // are keyed by the bare file name: term/spring/biology.qze comes back as biology.qze.
  auto files = read(disk_at(stick), R"(\.qze$)");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (Files{{"biology.qze", "nested"}, {"exam.qze", "top"}}));

  // The mount path is part of the text the pattern sees.
  auto all = read(disk_at(stick), "STICK");
  ASSERT_TRUE(all);
  // The four are exam.qze, biology.qze, notes.txt and exam.qze.bak; the hidden file and the file
  // in the hidden folder stay out even though their paths contain STICK.
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(ExternalDiskTest, ALaterFileWithTheSameNameReplacesTheEarlier) {
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "a" / "x.qze", "in a");
  write_text(stick / "b" / "x.qze", "in b");
  // The order in which a folder lists its entries is not fixed, so the test asks the walk which
  // file comes last instead of assuming it is the one in b.
  const auto paths = ExternalDisk::get_file_paths_in_dir(stick.string());
  ASSERT_EQ(paths.size(), 2u);
  auto files = read(disk_at(stick), "x");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("x.qze"), read_text(paths.back()));
}

TEST_F(ExternalDiskTest, TheWalkEntersNoFolderTwiceAndFollowsNoLinkOffTheDisk) {
  TempDir elsewhere;
  write_text(elsewhere.path() / "outside.qze", "outside");
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "exams" / "exam.qze", "exam");
  // A relative target is resolved from the link's own folder, so this one leads back to the top of
  // the stick and would send a walk that does not remember its folders round in circles.
  fs::create_directory_symlink("..", stick / "exams" / "loop");
  fs::create_directory_symlink(stick / "exams", stick / "shortcut");
  fs::create_directory_symlink(elsewhere.path(), stick / "away");
  fs::create_symlink(elsewhere.path() / "outside.qze", stick / "linked.qze");
  // Unlike linked.qze, this link ends on the same disk, so it counts as a file of its own and is
  // read through to the text of its target.
  fs::create_symlink(stick / "exams" / "exam.qze", stick / "copy.qze");
  fs::create_symlink(stick / "missing.qze", stick / "broken.qze");

  const auto paths = ExternalDisk::get_file_paths_in_dir(stick.string());
  EXPECT_EQ(paths.size(), 2u);  // exams/exam.qze once (through the folder or the shortcut) and copy.qze
  auto files = read(disk_at(stick), R"(\.qze$)");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (Files{{"copy.qze", "exam"}, {"exam.qze", "exam"}}));
}

TEST_F(ExternalDiskTest, PatternsAndUnmountedDisks) {
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "exam.qze", "x");
  // An unclosed group does not compile as a pattern; the error gives the reason followed by the
  // pattern itself.
  auto bad = read(disk_at(stick), "(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing ): (");

  disks_.unplug("STICK");
  // Unplugging keeps the folder, so exam.qze still exists here. The empty result below therefore
  // comes from the mount check and not from a lack of files.
  const ExternalDisk gone = disk_at(stick);
  EXPECT_FALSE(gone.is_still_mounted());
  auto empty = read(gone, "(");  // the pattern is not looked at for a disk that has gone
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ExternalDiskTest, ANonFolderWalksToNothingWithAWarning) {
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "file", "x");
  tracing::testing::ScopedCapture capture;
  EXPECT_TRUE(ExternalDisk::get_file_paths_in_dir((stick / "file").string()).empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "not a directory");
}

// A disk decides how many files and folders a read meets and how long their paths are: of each
// kind of line a read logs the number the application logs in full in a minute and a count line or
// two besides, each path cut short; every file is still read.
TEST_F(ExternalDiskTest, ADiskOfManyFilesLeavesABoundedLog) {
  const fs::path stick = disks_.plug("STICK");
  fs::path deep = stick;
  // Six folder names of 200 characters, from a to f, make a path of more than 1200 bytes. That is
  // over the 1100 allowed for a logged field, so a path logged uncut would fail, while each name
  // stays within the 255 bytes a file system takes.
  for (char c = 'a'; c < 'g'; ++c) deep /= std::string(200, c);
  write_text(deep / "deep.qze", "deep");
  {
    tracing::testing::ScopedCapture capture;
    ASSERT_TRUE(read(disk_at(stick), R"(\.qze$)"));
    bool found = false;
    for (const auto& event : capture.events()) {
      for (const auto& field : event.fields) EXPECT_LE(field.value.size(), 1100u) << event.message;
      for (const auto& span : event.spans)
        for (const auto& field : span.fields) EXPECT_LE(field.value.size(), 1100u) << span.name;
      found |= event.message == "file found";
    }
    // Without this the size checks above would also pass on a log with no file lines in it.
    EXPECT_TRUE(found);
  }

  // Must stay well above kEntryLinesInFull, or the upper bound below would hold even if every line
  // were logged.
  constexpr std::size_t kFiles = 300;
  for (std::size_t i = 0; i < kFiles; ++i)
    write_text(stick / ("folder" + std::to_string(i)) / ("exam" + std::to_string(i) + ".qze"), "exam");
  tracing::testing::ScopedCapture capture;
  const auto files = read(disk_at(stick), R"(\.qze$)");
  ASSERT_TRUE(files) << files.error().message();
  // The one extra file is deep.qze from the first part, which is still on the stick.
  EXPECT_EQ(files->size(), kFiles + 1);
  for (const char* message : {"directory found", "file found", "file read"}) {
    const auto lines = std::ranges::count(capture.events(), message, &tracing::testing::CapturedEvent::message);
    EXPECT_GE(lines, ExternalDisk::kEntryLinesInFull) << message;
    EXPECT_LE(lines, ExternalDisk::kEntryLinesInFull + 2) << message << ": a count line a minute at most besides";
  }
}

TEST_F(ExternalDiskTest, WritesOneFileAtTheTopLevelAtomically) {
  const fs::path stick = disks_.plug("STICK");
  const ExternalDisk disk = disk_at(stick);
  ASSERT_TRUE(write(disk, "answers.qzr", "first"));
  // Writing to a name that exists must succeed and replace the whole text, not fail or append.
  ASSERT_TRUE(write(disk, "answers.qzr", "second"));
  EXPECT_EQ(read_text(stick / "answers.qzr"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(stick), fs::directory_iterator()), 1);  // no temporary left
}

// The application keeps what it makes private (umask 077); a file on the disk is for others.
TEST_F(ExternalDiskTest, AWrittenFileIsReadableByWhoeverReadsTheDiskNext) {
  const fs::path stick = disks_.plug("STICK");
  const ExternalDisk disk = disk_at(stick);
  // The umask belongs to the whole process, so it is put back before the first assertion: a
  // failing ASSERT leaves the test at once and would pass 077 on to later tests.
  const mode_t before = ::umask(077);
  const auto written = write(disk, "answers.qzr", "text");
  ::umask(before);
  ASSERT_TRUE(written);
  // Mode 0644; creating the file under umask 077 alone would have left 0600.
  EXPECT_EQ(fs::status(stick / "answers.qzr").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ExternalDiskTest, EveryNameTheDiskAcceptsCanBeWritten) {
  const fs::path stick = disks_.plug("STICK");
  const ExternalDisk disk = disk_at(stick);
  // The longest names a file system takes (255 bytes), and those just below, whose temporary
  // file must not be longer than the name itself allows.
  for (const std::size_t length : {5, 241, 242, 250, 255}) {
    // The suffix takes 4 of the bytes, so length 5 gives "a.qzr" and length 255 gives 251 letters
    // and the suffix.
    const std::string name = std::string(length - 4, 'a') + ".qzr";
    auto written = write(disk, name, "answers");
    ASSERT_TRUE(written) << length << ": " << written.error().message();
  }
  // Five lengths give five different names, hence one entry for each.
  EXPECT_EQ(std::distance(fs::directory_iterator(stick), fs::directory_iterator()), 5);  // no temporary left
}

TEST_F(ExternalDiskTest, AWriteClearsAwayTheTemporaryFilesOfWritesThatWereCutOff) {
  const fs::path stick = disks_.plug("STICK");
  // What a disk pulled in the middle of a write keeps: the temporary file that could not be
  // removed. A hidden file of the student's own is not ours to remove.
  write_text(stick / ".vornekal-0123abcd.tmp", "half an answ");
  // It shares the prefix of the temporary file but not its ending, so a cleanup that went by the
  // prefix alone would fail here.
  write_text(stick / ".vornekal-notes.txt", "the student's");
  ASSERT_TRUE(write(disk_at(stick), "answers.qzr", "answers"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(stick)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".vornekal-notes.txt", "answers.qzr"}));
}

TEST_F(ExternalDiskTest, RefusesNamesThatAreNotOnePlainFileName) {
  const fs::path stick = disks_.plug("STICK");
  const ExternalDisk disk = disk_at(stick);
  // The name with a zero byte is built with an explicit length, as it would otherwise end at "a".
  // Its message shows that byte as a backslash and a 0, which the raw string spells out.
  const std::pair<std::string, std::string> cases[] = {
      {"../escape.qzr", R"(invalid file name "../escape.qzr")"},
      {"sub/answers.qzr", R"(invalid file name "sub/answers.qzr")"},
      {"..", R"(invalid file name "..")"},
      {".", R"(invalid file name ".")"},
      {"", R"(invalid file name "")"},
      {std::string("a\0b", 3), R"(invalid file name "a\0b")"},
  };
  for (const auto& [name, message] : cases) {
    auto written = write(disk, name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(), message);
  }
  EXPECT_FALSE(fs::exists(stick.parent_path() / "escape.qzr"));
  // A refused name leaves nothing behind, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(stick));
}

TEST_F(ExternalDiskTest, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir elsewhere;
  write_text(elsewhere.path() / "target", "untouched");
  const fs::path stick = disks_.plug("STICK");
  // Opening this name for writing would follow the link and overwrite a file outside the disk. The
  // write has to put a regular file in the link's place.
  fs::create_symlink(elsewhere.path() / "target", stick / "answers.qzr");
  ASSERT_TRUE(write(disk_at(stick), "answers.qzr", "answers"));
  EXPECT_EQ(read_text(elsewhere.path() / "target"), "untouched");
  EXPECT_FALSE(fs::is_symlink(stick / "answers.qzr"));
  EXPECT_EQ(read_text(stick / "answers.qzr"), "answers");
}

TEST_F(ExternalDiskTest, AWriteToADiskThatHasGoneIsAnError) {
  const fs::path stick = disks_.plug("STICK");
  const ExternalDisk disk = disk_at(stick);
  // The disk object was made while the stick was mounted, so the write has to look at the mount
  // table again. As the folder remains, a write without that check would succeed. A read from a
  // disk that has gone gives an empty result, but a write must report the loss.
  disks_.unplug("STICK");
  tracing::testing::ScopedCapture capture;
  auto written = write(disk, "answers.qzr", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "disk is not mounted");
  EXPECT_FALSE(fs::exists(stick / "answers.qzr"));
  bool logged = false;
  for (const auto& event : capture.events()) logged |= event.message == "attempting to write into a disk not mounted";
  EXPECT_TRUE(logged);
}

TEST(Paths, SameComponentByComponent) {
  // A trailing or doubled slash adds no component. STICK2 merely begins with STICK, and a path
  // without the leading slash is relative, so those two differ.
  EXPECT_TRUE(same_path("/media/STICK", "/media/STICK/"));
  EXPECT_TRUE(same_path("/media//STICK", "/media/STICK"));
  EXPECT_FALSE(same_path("/media/STICK", "/media/STICK2"));
  EXPECT_FALSE(same_path("/media/STICK", "media/STICK"));
}

TEST(EndpointTable, LooksEndpointsUpByAnyTextForm) {
  Disks disks;
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EndpointFactory factory;
  // Neither /media/A nor /media/B is plugged: the table stores and finds endpoints without asking
  // whether their disk is mounted.
  factory.add_endpoint(std::make_shared<ExternalDisk>(id, "/media/A", disks.reader()));
  // Braces and capitals are parsed away, so this text gives the same key; the next id differs only
  // in its last digit and finds nothing.
  EXPECT_NE(factory.get_by_id("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), nullptr);
  EXPECT_EQ(factory.get_by_id("67e55044-10b1-426f-9247-bb680e5fe0c9"), nullptr);
  EXPECT_EQ(factory.get_by_id("not a uuid"), nullptr);
  // The same id again replaces the endpoint for /media/A, so the listing has one entry and not
  // two.
  factory.add_endpoint(std::make_shared<ExternalDisk>(id, "/media/B", disks.reader()));
  EXPECT_EQ(factory.get_all_info(), (std::unordered_map<std::string, std::string>{{id.to_string(), "/media/B"}}));
  EXPECT_EQ(tracing::debug_string(ExternalDisk(id, "/media/B", disks.reader())),
            R"(ExternalDisk { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, path: "/media/B" })");
}

TEST(UsbDrives, RemovableWithAListedFileSystem) {
  // Names are compared in lower case, which lets MSDOS and Fat32 through. Of the rejected rows,
  // apfs is not on the list, the second msdos disk is not removable, and the byte FF makes the
  // last name invalid UTF-8, which is refused before any comparison.
  const std::pair<macos_standin::MountedDisk, bool> cases[] = {
      {{"/media/a", "msdos", true}, true},   {{"/media/a", "MSDOS", true}, true},
      {{"/media/a", "exfat", true}, true},   {{"/media/a", "ntfs", true}, true},
      {{"/media/a", "Fat32", true}, true},   {{"/media/a", "apfs", true}, false},
      {{"/media/a", "msdos", false}, false}, {{"/media/a", "msdos\xFF", true}, false},
  };
  for (const auto& [disk, usb] : cases) EXPECT_EQ(ExternalDiskMonitor::is_usb_drive(disk), usb) << disk.file_system;
}

}  // namespace
}  // namespace vk::io_plugin
