/*
 * Exercises the plugin's commands end to end: each call names a command and passes JSON arguments,
 * and the answer is compared as either a JSON value or an error text. Disks are plugged and
 * unplugged through a fixture, and files are placed straight into the folders it returns. A test
 * starts the monitor first, since the ids that the commands take come from its announcement, where
 * `id_of` looks them up by mount path. A later change of disks shows up in the announcements only
 * after a `tick`, and `event(n)` counts from 0, with the one from `start` included.
 */
#include "io-plugin/plugin.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

namespace vk::io_plugin {
namespace {

using namespace vk::io_plugin::testing;
using shell::Json;
using namespace std::chrono_literals;

// Read during static initialization, before any test body runs, and shared by the tests as
// constants.
const std::string kExamFile = read_text(testdata("exam-files/exam.qze"));
const std::string kExamRecord = read_text(testdata("exam-files/exam.qze.json"));
const std::string kSavedState = read_text(testdata("answer-files/saved-state.json"));
const std::string kAnswerFile = read_text(testdata("answer-files/answer.qzr"));

// A base class rather than a member of the fixture, because bases are constructed before members
// and the harness needs the disks in its constructor.
struct WithDisks {
  Disks disks_;
};

// The order of the bases matters: they are built left to right, so `disks_` exists when
// `AppHarness` is given its reader, and it is destroyed after the harness.
class IoPluginTest : public ::testing::Test, protected WithDisks, protected AppHarness {
 protected:
  IoPluginTest() : AppHarness(disks_.reader()) {}
};

TEST_F(IoPluginTest, TheMonitorAnnouncesUsbDisksAndRebuildsWhenTheDisksChange) {
  const fs::path stick = disks_.plug("STICK");
  // Neither this disk nor the ext4 one may be announced, which is why the first table has a single
  // entry.
  disks_.plug("INTERNAL", {.removable = false});
  disks_.plug("LINUX", {.linux_type = "ext4"});
  const Json first = start();
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const std::string stick_id = id_of(first, stick);

  // Ticks with the same disks keep the table and announce nothing.
  tick();
  tick();
  EXPECT_EQ(event_count(), 1u);

  // Unplugged: an empty table.
  disks_.unplug("STICK");
  tick();
  EXPECT_EQ(event(1), Json::object());

  // Two sticks: both under new ids, the old id gone.
  disks_.plug("STICK");
  // STICK comes back at the same mount path, yet the rebuilt table gives it a new id: ids last
  // only as long as one table.
  const fs::path second = disks_.plug("SECOND");
  tick();
  const Json both = event(2);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_NE(id_of(both, stick), stick_id);
  id_of(both, second);
  EXPECT_EQ(call("read_to_base64", {{"ids", {stick_id}}, {"pattern", "x"}}),
            std::unexpected("Endpoint with ID " + stick_id + " not found"));

  // One stick swapped for another within one tick: the count is the same, the set is not.
  disks_.unplug("SECOND");
  const fs::path third = disks_.plug("THIRD");
  tick();
  const Json swapped = event(3);
  // The table held STICK and SECOND and now holds STICK and THIRD, so comparing sizes alone (2 and
  // 2) would miss the change.
  EXPECT_EQ(swapped.size(), 2u);
  id_of(swapped, third);

  // Stopped: no more announcements, and the table keeps its endpoints.
  EXPECT_EQ(call("stop_endpoint_monitoring"), Json(nullptr));
  // Stopping a monitor that is already stopped succeeds as well.
  EXPECT_EQ(call("stop_endpoint_monitoring"), Json(nullptr));
  disks_.unplug("THIRD");
  clock_.advance(9s);
  // The four are the first table, the empty one, the two sticks and the swap; the unplugging of
  // THIRD goes unannounced.
  EXPECT_EQ(event_count(), 4u);
  // The id still resolves after the stop; the empty list means that no file matched, where an
  // unknown id would give an error.
  EXPECT_EQ(call("read_to_base64", {{"ids", {id_of(swapped, stick)}}, {"pattern", "x"}}), Json::array());

  // Started again: a new table at once.
  const Json again = start();
  EXPECT_EQ(again.size(), 1u);
  EXPECT_NE(id_of(again, stick), id_of(swapped, stick));
}

TEST_F(IoPluginTest, StartingARunningMonitorLeavesOneTaskWorking) {
  disks_.plug("STICK");
  start();
  // Each start announces a table, giving events 0 and 1. The tick with unchanged disks adds none
  // and SECOND makes event 2, so the total must stay at 3 after one more tick.
  start();
  tick();
  disks_.plug("SECOND");
  tick();
  event(2);
  tick();
  EXPECT_EQ(event_count(), 3u);
}

TEST_F(IoPluginTest, ReadToQzeConvertsEveryMatchingFile) {
  const fs::path a = disks_.plug("A");
  const fs::path b = disks_.plug("B");
  write_text(a / "exam.qze", kExamFile);
  write_text(a / "old" / "second.qze", kExamFile);
  write_text(b / "exam.qze", kExamFile);
  const Json disks = start();
  const std::string a_id = id_of(disks, a);
  const std::string b_id = id_of(disks, b);

  EXPECT_EQ(call("read_to_qze", {{"ids", Json::array()}, {"pattern", R"(\.qze$)"}}), Json::array());
  // Subfolders are searched too, but a result carries the bare file name: `old/second.qze` comes
  // back as `second.qze`.
  EXPECT_EQ(call("read_to_qze", {{"ids", {a_id}}, {"pattern", R"(\.qze$)"}}),
            pairs({{"exam.qze", kExamRecord}, {"second.qze", kExamRecord}}));
  // The leading slash can match only because the pattern is applied to a path, not to the bare
  // name. Equal names from two disks stay separate entries.
  EXPECT_EQ(call("read_to_qze", {{"ids", {a_id, b_id}}, {"pattern", R"(/exam\.qze$)"}}),
            pairs({{"exam.qze", kExamRecord}, {"exam.qze", kExamRecord}}));

  // Any standard form of the id finds the disk; an id not found is named as it was sent.
  std::string upper = a_id;
  // `toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = a_id;
  std::erase(bare, '-');
  for (const std::string& form : {upper, bare, "{" + a_id + "}"}) {
    EXPECT_TRUE(call("read_to_qze", {{"ids", {form}}, {"pattern", "/exam.qze$"}})) << form;
  }
  const std::string unknown = "{00000000-0000-4000-8000-000000000000}";
  // One unknown id fails the whole call, although `a_id` before it is valid.
  EXPECT_EQ(call("read_to_qze", {{"ids", {a_id, unknown}}, {"pattern", "qze"}}),
            std::unexpected("Endpoint with ID " + unknown + " not found"));
  EXPECT_EQ(call("read_to_qze", {{"ids", {a_id}}, {"pattern", "("}}),
            std::unexpected("Failed to read from endpoint " + a_id + ": missing ): ("));
}

// The error names the bad file: only its name tells the student which file to take away.
TEST_F(IoPluginTest, ReadToQzeFailsForTheWholeCallOnOneBadFileAndNamesIt) {
  const fs::path stick = disks_.plug("STICK");
  write_text(stick / "a.qze", kExamFile);
  write_text(stick / "b.qze", R"({"examList":[],"exams":[]})");
  // The text is 15 characters long and the missing field is noticed at its closing brace, hence
  // column 15 in the error below.
  write_text(stick / "c.qze", "{\"examList\":[]}");
  write_text(stick / "d.qze", "");
  const std::string id = id_of(start(), stick);
  // Here `b.qze` parses, with both lists present but empty, so the failure is about its content
  // and not its syntax. In each of the three calls `a.qze` is sound and still yields no partial
  // result.
  EXPECT_EQ(call("read_to_qze", {{"ids", {id}}, {"pattern", "[ab].qze"}}),
            std::unexpected(std::string("no exam found inside QzeDeprecated from b.qze")));
  EXPECT_EQ(call("read_to_qze", {{"ids", {id}}, {"pattern", "[ac].qze"}}),
            std::unexpected(std::string(
                "Failed to deserialize QzeDeprecated from c.qze: missing field `exams` at line 1 column 15")));
  EXPECT_EQ(call("read_to_qze", {{"ids", {id}}, {"pattern", "[ad].qze"}}),
            std::unexpected(std::string(
                "Failed to deserialize QzeDeprecated from d.qze: EOF while parsing a value at line 1 column 0")));
}

TEST_F(IoPluginTest, ReadToBase64) {
  const fs::path stick = disks_.plug("STICK");
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  // Ten bytes make 16 base64 characters: nine fill 12, and the last, 0xff, becomes `/w==`.
  write_text(stick / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  write_text(stick / "a.txt", "ab");
  const std::string id = id_of(start(), stick);
  EXPECT_EQ(call("read_to_base64", {{"ids", {id}}, {"pattern", "."}}),
            pairs({{"a.txt", "YWI="}, {"logo.png", "iVBORw0KGgoA/w=="}}));
  // With no ids the malformed pattern raises no error, whereas it does in `read_to_qze` once there
  // is a disk to search.
  EXPECT_EQ(call("read_to_base64", {{"ids", Json::array()}, {"pattern", "("}}), Json::array());
}

TEST_F(IoPluginTest, WriteTurnsTheSavedStateIntoTheAnswerFileOnEveryDisk) {
  const fs::path a = disks_.plug("A");
  const fs::path b = disks_.plug("B");
  const Json disks = start();
  const std::string a_id = id_of(disks, a);
  const std::string b_id = id_of(disks, b);

  EXPECT_EQ(call("write", {{"ids", {a_id, b_id}}, {"fileName", "answers.qzr"}, {"rawData", kSavedState}}),
            Json(nullptr));
  EXPECT_EQ(read_text(a / "answers.qzr"), kAnswerFile);
  EXPECT_EQ(read_text(b / "answers.qzr"), kAnswerFile);

  // A bad saved state writes nothing, even with no disk to write to.
  EXPECT_EQ(call("write", {{"ids", {a_id}}, {"fileName", "bad.qzr"}, {"rawData", "{"}}),
            std::unexpected(std::string("EOF while parsing an object at line 1 column 1")));
  // `[]` is valid JSON, so this error comes from the check of the state's shape, which needs 8
  // elements.
  EXPECT_EQ(call("write", {{"ids", Json::array()}, {"fileName", "bad.qzr"}, {"rawData", "[]"}}),
            std::unexpected(std::string("invalid length 0, expected struct Qzsr with 8 elements at line 1 column 2")));
  EXPECT_FALSE(fs::exists(a / "bad.qzr"));

  // A failure at one id keeps what was written before it.
  const std::string unknown = "00000000000040008000000000000000";
  // The ids are handled in order, and the unknown one is noticed only after the first disk has
  // been written.
  EXPECT_EQ(call("write", {{"ids", {a_id, unknown}}, {"fileName", "partial.qzr"}, {"rawData", kSavedState}}),
            std::unexpected("Endpoint with ID " + unknown + " not found"));
  EXPECT_TRUE(fs::exists(a / "partial.qzr"));

  EXPECT_EQ(call("write", {{"ids", {a_id}}, {"fileName", "../escape.qzr"}, {"rawData", kSavedState}}),
            std::unexpected("Failed to write to endpoint " + a_id + ": invalid file name \"../escape.qzr\""));
  // The path that `../escape.qzr` would resolve to from the disk's folder.
  EXPECT_FALSE(fs::exists(a.parent_path() / "escape.qzr"));
}

TEST_F(IoPluginTest, WriteToADiskUnpluggedSinceTheLastAnnouncementFails) {
  const fs::path stick = disks_.plug("STICK");
  const std::string id = id_of(start(), stick);
  // There is no tick after this, so the table still knows the id: the error comes from the
  // endpoint's own mount check, not from the lookup.
  disks_.unplug("STICK");
  EXPECT_EQ(call("write", {{"ids", {id}}, {"fileName", "answers.qzr"}, {"rawData", kSavedState}}),
            std::unexpected("Failed to write to endpoint " + id + ": disk is not mounted"));
  EXPECT_FALSE(fs::exists(stick / "answers.qzr"));
}

TEST_F(IoPluginTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  const auto missing = call("write", {{"ids", Json::array()}, {"fileName", "a"}});
  // Stops here if the call succeeded, because `error()` may not be read from a result that holds a
  // value.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("rawData"), std::string::npos) << missing.error();
  // A value of the wrong type is refused just like a missing one.
  EXPECT_FALSE(call("read_to_qze", {{"ids", "not a list"}, {"pattern", "x"}}));
}

}  // namespace
}  // namespace vk::io_plugin
