/*
 * Checks how BatteryReader turns a power-supply class folder into charge levels and states. Each
 * test writes attribute files into a temporary folder, points a reader at it through the
 * power_supply option and compares what list() returns. Failures are expected at two levels:
 * creation or the whole listing fails when the root is not a folder, while a battery without a
 * usable charge figure fails only in its own element of the list.
 */
#include "macos-standin/battery.h"

#include <cmath>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "test-files/test_files.h"

namespace vk::macos_standin {
namespace {

namespace fs = std::filesystem;
using Attributes = std::map<std::string, std::string>;

// A power-supply class folder with one folder of attribute files per entry.
class PowerSupply {
 public:
  // Each attribute becomes one file whose text ends in a newline. Opening truncates, so a second
  // call for the same name replaces the attributes given and leaves the other files alone.
  void entry(const std::string& name, const Attributes& attributes) {
    fs::create_directories(dir_ / name);
    for (const auto& [key, value] : attributes) std::ofstream(dir_ / name / key) << value << "\n";
  }
  // Dereferences the result of create without a check, so the root has to be a folder or absent.
  // Tests that expect creation to fail call create themselves.
  BatteryReader reader() const { return *BatteryReader::create({.power_supply = dir_.path()}); }
  const fs::path& path() const { return dir_.path(); }

 private:
  test_files::TempDir dir_;
};

// With both a now and a full figure the charge is their ratio, and capacity counts only without
// them: 28500000 / 57000000 gives 0.5 although capacity says 99. The worn case holds 51000 of
// 50000, a ratio of 1.02, and must be capped at 1.0. A missing status and "Not charging" both read
// as Unknown.
TEST(BatteryReader, ReadsTheChargeFiguresAndTheStatusOfEachEntry) {
  const struct {
    const char* name;
    Attributes attributes;
    float state_of_charge;
    ChargeState state;
  } cases[] = {
      {"energy",
       {{"energy_now", "28500000"}, {"energy_full", "57000000"}, {"capacity", "99"}, {"status", "Charging"}},
       0.5F,
       ChargeState::Charging},
      {"charge",
       {{"charge_now", "1000"}, {"charge_full", "4000"}, {"status", "Discharging"}},
       0.25F,
       ChargeState::Discharging},
      {"capacity", {{"capacity", "87"}, {"status", "Full"}}, 0.87F, ChargeState::Full},
      {"worn",
       {{"energy_now", "51000"}, {"energy_full", "50000"}, {"status", "Not charging"}},
       1.0F,
       ChargeState::Unknown},
      {"empty", {{"capacity", "0"}, {"status", "Empty"}}, 0.0F, ChargeState::Empty},
      {"no status", {{"capacity", "40"}}, 0.4F, ChargeState::Unknown},
  };
  for (const auto& c : cases) {
    PowerSupply supply;
    Attributes attributes = c.attributes;
    attributes["type"] = "Battery";
    supply.entry("BAT0", attributes);
    const auto batteries = supply.reader().list();
    // These three assertions must stay in this order, since each one guards a dereference in the
    // lines after it.
    ASSERT_TRUE(batteries) << c.name;
    ASSERT_EQ(batteries->size(), 1U) << c.name;
    ASSERT_TRUE(batteries->front()) << c.name;
    EXPECT_EQ(batteries->front()->state_of_charge, c.state_of_charge) << c.name;
    EXPECT_EQ(batteries->front()->state, c.state) << c.name;
  }
}

// The entries are written out of order and must come back as BAT0, BAT1, BAT2. AC is left out for
// its type, and hidpp_battery_0 for its Device scope although its type is Battery.
TEST(BatteryReader, ListsOnlyTheMachinesOwnBatteriesInNameOrder) {
  PowerSupply supply;
  supply.entry("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "10"}});
  supply.entry("BAT1", {{"type", "Battery"}, {"capacity", "20"}});
  supply.entry("AC", {{"type", "Mains"}, {"online", "1"}});
  supply.entry("BAT0", {{"type", "Battery"}, {"capacity", "30"}});
  supply.entry("BAT2", {{"type", "Battery"}, {"status", "Charging"}});
  const auto batteries = supply.reader().list();
  ASSERT_TRUE(batteries);
  ASSERT_EQ(batteries->size(), 3U);
  EXPECT_EQ((*batteries)[0]->state_of_charge, 0.3F);
  EXPECT_EQ((*batteries)[1]->state_of_charge, 0.2F);
  // A battery with neither a capacity nor a pair of figures keeps its place as an error naming the
  // entry, so the others are still listed.
  EXPECT_EQ((*batteries)[2], std::unexpected(std::string("BAT2: no readable charge level")));
}

// 0 / 0 is NaN, and the entry is still a value, not an error. NaN equals nothing, itself included,
// hence isnan.
TEST(BatteryReader, AFullFigureOfZeroGivesNoRatio) {
  PowerSupply supply;
  supply.entry("BAT0", {{"type", "Battery"}, {"energy_now", "0"}, {"energy_full", "0"}});
  const auto batteries = supply.reader().list();
  ASSERT_TRUE(batteries && batteries->size() == 1 && batteries->front());
  EXPECT_TRUE(std::isnan(batteries->front()->state_of_charge));
}

// An empty folder and an absent one are both a success with an empty list, which suits a machine
// that has no battery.
TEST(BatteryReader, AMachineWithoutPowerSuppliesListsNothing) {
  PowerSupply supply;
  EXPECT_EQ(supply.reader().list(), std::vector<BatteryEntry>{});
  const auto missing = BatteryReader::create({.power_supply = supply.path() / "absent"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->list(), std::vector<BatteryEntry>{});
}

TEST(BatteryReader, ARootThatIsNoFolderFailsCreationAndListing) {
  PowerSupply supply;
  const fs::path file = supply.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(BatteryReader::create({.power_supply = file}), std::unexpected(file.string() + " is not a folder"));

  // A root replaced by a file after the reader was made.
  const fs::path root = supply.path() / "class";
  // The root has to be a folder while the reader is made, so that only list() can meet the file
  // that takes its place.
  fs::create_directories(root);
  const auto reader = BatteryReader::create({.power_supply = root});
  ASSERT_TRUE(reader);
  fs::remove(root);
  std::ofstream(root) << "x";
  EXPECT_EQ(reader->list(), std::unexpected("cannot list " + root.string() + ": Not a directory"));
}

}  // namespace
}  // namespace vk::macos_standin
