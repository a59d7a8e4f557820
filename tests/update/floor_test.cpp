// The version floor: seeded, raised, never lowered, written atomically by the updater alone, and
// never believed when something else lies at its name.
#include "update/floor.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs_plant.hpp"
#include "support/temp_dir.hpp"
#include "update_support.hpp"

namespace zarn::update {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ModeOf;
using zarn::testing::Put;
using zarn::testing::Slurp;

class FloorTest : public ::testing::Test {
 protected:
  // The data directory sits inside the test's temporary directory and the fixture never creates
  // it, so tests that need it existing create it themselves.
  std::string root() const { return tmp_ / "data"; }
  std::string file() const { return root() + "/version-floor.json"; }
  // A load error is recorded as a test failure, and "<error>" is returned so that the caller's
  // comparison also fails instead of ending the test.
  std::string recorded() const {
    auto f = LoadFloor(root());
    EXPECT_TRUE(f) << f.error().text;
    return f ? f->Version : "<error>";
  }

  zarn::testing::TempDir tmp_;
};

TEST_F(FloorTest, NothingRecordedWithoutTheFile) {
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(fs::exists(root())) << "reading makes nothing";
  fs::create_directories(root());
  EXPECT_EQ(recorded(), "");
}

TEST_F(FloorTest, RisesAndNeverFalls) {
  struct Step {
    std::string offered, recorded;
  };
  // Each step is offered in order against the same file, so each expected value depends on the
  // steps before it. For example, 0.9.9 after 0.10.0 keeps 0.10.0 because the components compare
  // as numbers (10 > 9), not as text.
  const std::vector<Step> steps = {
      {"0.5.0", "0.5.0"},  // the seed
      {"0.4.9", "0.5.0"},  // older: kept
      {"0.5.0", "0.5.0"},  // the same
      {"0.6.0-rc.1", "0.6.0-rc.1"},
      {"0.6.0", "0.6.0"},  // a release is newer than its pre-releases
      {"0.6.0-rc.2", "0.6.0"},
      {"v0.7.0", "0.6.0"},  // not a version: nothing recorded
      {"", "0.6.0"},
      {"0.10.0", "0.10.0"},  // numbers, not text
      {"0.9.9", "0.10.0"},
  };
  for (const Step& s : steps) {
    auto raised = RaiseFloor(root(), s.offered);
    ASSERT_TRUE(raised) << s.offered << ": " << raised.error().text;
    EXPECT_EQ(raised->Version, s.recorded) << s.offered;
    // Every write here goes to the updater's own file, so there is never anything passed over to
    // report.
    EXPECT_EQ(raised->Ignored, "") << s.offered;
    EXPECT_EQ(recorded(), s.recorded) << s.offered;
  }
  // The exact bytes are checked: two-space indentation and a trailing newline.
  EXPECT_EQ(Slurp(file()), "{\n  \"version\": \"0.10.0\"\n}\n");
  EXPECT_EQ(ModeOf(file()), 0644u);
  EXPECT_EQ(ModeOf(root()), 0755u);
  // Written in one step: no temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_EQ(e.path().filename(), "version-floor.json");
  }
}

// A record of the updater's own that cannot be read is an error, never a floor of nothing.
TEST_F(FloorTest, AnUnreadableRecordIsAnError) {
  fs::create_directories(root());
  // The cases are not JSON, a missing key, a number instead of a string, a "v" prefix, an array
  // instead of an object, and an otherwise valid record behind 5000 spaces.
  for (const std::string& text :
       {std::string("not json"), std::string("{}"), std::string("{\"version\": 6}"),
        std::string("{\"version\": \"v1\"}"), std::string("[\"0.6.0\"]"),
        std::string(5000, ' ') + "{\"version\": \"0.6.0\"}"}) {
    Put(file(), text);
    ::chmod(file().c_str(), 0644);
    auto loaded = LoadFloor(root());
    ASSERT_FALSE(loaded) << text;
    // The error text must name the file's path.
    EXPECT_NE(loaded.error().text.find(file()), std::string::npos) << loaded.error().text;
    EXPECT_FALSE(RaiseFloor(root(), "9.9.9")) << text;
    EXPECT_EQ(Slurp(file()), text) << "left for the operator";
  }
}

// Whatever else lies at the name was not written by the updater: passed over, replaced by a
// record of its own, and nothing it points to is read or written.
TEST_F(FloorTest, AnythingButItsOwnFileIsPassedOver) {
  fs::create_directories(root());
  const zarn::testing::Victim victim(tmp_);
  for (const auto& plant : zarn::testing::AllPlants()) {
    // Plant kinds that cannot be made here are skipped.
    if (!zarn::testing::PlantAt(plant.kind, file(), victim)) continue;
    auto loaded = LoadFloor(root());
    ASSERT_TRUE(loaded) << plant.name << ": " << loaded.error().text;
    EXPECT_EQ(loaded->Version, "") << plant.name;
    EXPECT_NE(loaded->Ignored, "") << plant.name;
    auto raised = RaiseFloor(root(), "0.5.0");
    if (plant.kind == zarn::testing::Plant::kDirectory) {
      EXPECT_FALSE(raised) << "a directory is not replaced";
    } else {
      ASSERT_TRUE(raised) << plant.name << ": " << raised.error().text;
      EXPECT_EQ(raised->Version, "0.5.0") << plant.name;
      // Raising reports the same passed-over note that loading did.
      EXPECT_EQ(raised->Ignored, loaded->Ignored) << plant.name;
      // symlink_status is used so a symlink left at the name is seen as a symlink rather than
      // followed.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file()))) << plant.name;
      EXPECT_EQ(recorded(), "0.5.0") << plant.name;
    }
    victim.ExpectIntact(plant.name);
    std::error_code ec;
    // Removing with an error code avoids a throw and clears the name so the next plant starts from
    // nothing.
    fs::remove_all(file(), ec);
  }
}

TEST_F(FloorTest, AFileOthersCouldWriteIsPassedOver) {
  fs::create_directories(root());
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;  // -1: the test's own
  };
  // The other-owner case is added only when running as root with a "nobody" account, because
  // giving a file to another uid needs that privilege.
  const passwd* nobody = ::getpwnam("nobody");
  std::vector<Case> cases = {{"group-writable", 0664, static_cast<uid_t>(-1)},
                             {"writable by all", 0646, static_cast<uid_t>(-1)}};
  if (::geteuid() == 0 && nobody != nullptr) {
    cases.push_back({"another account's", 0644, nobody->pw_uid});
  }
  for (const Case& c : cases) {
    // 99.0.0 is above 0.5.0, so if the planted file were believed, raising would keep 99.0.0 and
    // the check below would fail.
    Put(file(), "{\"version\": \"99.0.0\"}\n");
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    if (c.uid != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(file().c_str(), c.uid, 0), 0);
    }
    auto loaded = LoadFloor(root());
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->Version, "") << c.name << ": a floor of 99.0.0 would stop every update";
    EXPECT_NE(loaded->Ignored, "") << c.name;
    auto raised = RaiseFloor(root(), "0.5.0");
    ASSERT_TRUE(raised) << c.name;
    EXPECT_EQ(raised->Version, "0.5.0") << c.name;
    // The mode is back to 0644 and the owner is the effective uid, which shows the file was
    // written anew rather than edited in place.
    EXPECT_EQ(ModeOf(file()), 0644u) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
  }
}

// A line is returned only when the feed version is strictly below the floor. A pre-release counts
// as below its release, and an empty floor refuses nothing.
TEST(BelowFloorLine, OnlyOlderReleasesAreRefused) {
  struct Case {
    const char* version;
    const char* floor;
    const char* line;  // nullptr: not refused
  };
  const Case cases[] = {
      {"0.5.5", "0.6.0", "feed version 0.5.5 is older than 0.6.0, which ran here before; refused"},
      {"0.6.0-rc.1", "0.6.0",
       "feed version 0.6.0-rc.1 is older than 0.6.0, which ran here before; refused"},
      {"0.6.0", "0.6.0", nullptr},
      {"0.6.1", "0.6.0", nullptr},
      {"0.6.0", "", nullptr},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Version = c.version;
    const auto line = BelowFloorLine(m, c.floor);
    EXPECT_EQ(line.value_or("<none>"), c.line ? c.line : "<none>") << c.version << " " << c.floor;
  }
}

}  // namespace
}  // namespace zarn::update
