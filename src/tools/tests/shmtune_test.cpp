// shmtune against a stand-in /proc/sys/kernel in the test's system root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "paths.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using toolstest::runTool;

struct Limits {
  std::string shmmax, shmmni, shmall;
};

fs::path limitFile(const char* name) { return kelto::host::systemPath(std::string("/proc/sys/kernel/") + name); }

void writeLimits(const Limits& l) {
  toolstest::writeFile(limitFile("shmmax"), l.shmmax);
  toolstest::writeFile(limitFile("shmmni"), l.shmmni);
  toolstest::writeFile(limitFile("shmall"), l.shmall);
}

Limits readLimits() {
  return {toolstest::slurp(limitFile("shmmax")), toolstest::slurp(limitFile("shmmni")),
          toolstest::slurp(limitFile("shmall"))};
}

struct Case {
  const char* name;
  Limits before;
  Limits after;
};

// Each test starts without limit files.
class LimitFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(kelto::host::systemPath("/proc")); }
};

class ShmTune : public LimitFiles, public ::testing::WithParamInterface<Case> {};

TEST_P(ShmTune, RaisesOnlyTheLimitsBelowTheirFloors) {
  const Case& c = GetParam();
  writeLimits(c.before);
  const auto run = runTool(KELTO_SHMTUNE, {});
  EXPECT_EQ(run.status, 0);
  const Limits now = readLimits();
  EXPECT_EQ(now.shmmax, c.after.shmmax);
  EXPECT_EQ(now.shmmni, c.after.shmmni);
  EXPECT_EQ(now.shmall, c.after.shmall);
  EXPECT_EQ(run.err.find("could not"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ShmTune,
    ::testing::Values(
        // The small system of the product notes: max and total raised, the
        // identifier count already at its floor.
        Case{"SmallSystem", {"4194304\n", "32\n", "1024\n"}, {"40194048\n", "32\n", "9813\n"}},
        // Just at the floors: kept; one below: raised.
        Case{"AtTheFloors", {"40194048\n", "32\n", "9813\n"}, {"40194048\n", "32\n", "9813\n"}},
        Case{"OneBelowTheFloors", {"40194047\n", "31\n", "9812\n"}, {"40194048\n", "32\n", "9813\n"}},
        Case{"ZeroLimits", {"0\n", "0\n", "0\n"}, {"40194048\n", "32\n", "9813\n"}},
        // Linux defaults: far above, compared as unsigned 64-bit, never lowered.
        Case{"LinuxDefaults",
             {"18446744073692774399\n", "4096\n", "18446744073692774399\n"},
             {"18446744073692774399\n", "4096\n", "18446744073692774399\n"}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A value that cannot be read as a number is logged and left as it is: a
// blind write could lower a limit that is higher than the floor.
TEST_F(LimitFiles, UnreadableLimitsAreLoggedAndLeftAlone) {
  writeLimits({"lots\n", "", "99999999999999999999999\n"});
  const auto run = runTool(KELTO_SHMTUNE, {});
  EXPECT_EQ(run.status, 0);
  const Limits now = readLimits();
  EXPECT_EQ(now.shmmax, "lots\n");
  EXPECT_EQ(now.shmmni, "");
  EXPECT_EQ(now.shmall, "99999999999999999999999\n");
  EXPECT_NE(run.err.find("setMaxSharedMemory: could not get kernel.shmmax!"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("setSharedMemoryId: could not get kernel.shmmni!"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("setSharedMemoryAll: could not get kernel.shmall!"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("could not set"), std::string::npos) << run.err;
}

TEST_F(LimitFiles, MissingLimitsAreLoggedAndTheRestStillRaised) {
  toolstest::writeFile(limitFile("shmall"), "1024\n");
  const auto run = runTool(KELTO_SHMTUNE, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(toolstest::slurp(limitFile("shmall")), "9813\n");
  EXPECT_FALSE(fs::exists(limitFile("shmmax")));
  EXPECT_NE(run.err.find("setMaxSharedMemory: could not get kernel.shmmax!"), std::string::npos) << run.err;
}

// Entries that are not plain files of the tree are neither read nor written:
// the tool logs them, goes on with the other limits and never leaves the tree.
struct HostileCase {
  const char* name;
  void (*plant)(const fs::path& outside);
  bool othersInTheTree = true;
};

class HostileLimitFile : public LimitFiles, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLimitFile, IsLoggedAndLeftAloneWhileTheOthersAreRaised) {
  const fs::path outside = fs::path(std::getenv("KELTO_ROOT")).parent_path() / "outside";
  fs::remove_all(outside);
  toolstest::writeFile(outside / "shmmax", "4194304\n");
  writeLimits({"4194304\n", "16\n", "1024\n"});
  GetParam().plant(outside);
  toolstest::Options options;
  options.timeoutMs = 10'000;
  const auto run = runTool(KELTO_SHMTUNE, {}, options);
  EXPECT_EQ(run.status, 0) << "the tool hung or failed";
  EXPECT_EQ(toolstest::slurp(outside / "shmmax"), "4194304\n");
  EXPECT_NE(run.err.find("setMaxSharedMemory: could not get kernel.shmmax!"), std::string::npos) << run.err;
  if (GetParam().othersInTheTree) {
    EXPECT_EQ(toolstest::slurp(limitFile("shmall")), "9813\n");
  }
  fs::remove_all(outside);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileLimitFile,
    ::testing::Values(
        HostileCase{"LinkOutOfTheTree",
                    [](const fs::path& outside) {
                      fs::remove(limitFile("shmmax"));
                      fs::create_symlink(outside / "shmmax", limitFile("shmmax"));
                    }},
        HostileCase{"HardLinkOutOfTheTree",
                    [](const fs::path& outside) {
                      fs::remove(limitFile("shmmax"));
                      fs::create_hard_link(outside / "shmmax", limitFile("shmmax"));
                    }},
        HostileCase{"Fifo",
                    [](const fs::path&) {
                      fs::remove(limitFile("shmmax"));
                      ASSERT_EQ(::mkfifo(limitFile("shmmax").c_str(), 0600), 0);
                    }},
        HostileCase{"LinkedFolderOnTheWay",
                    [](const fs::path& outside) {
                      const fs::path kernel = limitFile("shmmax").parent_path();
                      fs::remove_all(kernel);
                      fs::create_directory_symlink(outside, kernel);
                    },
                    false}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

TEST_F(LimitFiles, WithoutRightsEveryNeededWriteIsLoggedAndItStillEndsWithZero) {
  writeLimits({"4194304\n", "16\n", "9813\n"});
  toolstest::Options options;
  if (toolstest::isRoot()) {
    // The files stay root's (mode 0644); the user may only read them.
    fs::permissions(fs::path(std::getenv("KELTO_ROOT")).parent_path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    options.asNobody = true;
  } else {
    for (const char* name : {"shmmax", "shmmni", "shmall"}) fs::permissions(limitFile(name), fs::perms::owner_read);
  }
  const auto run = runTool(KELTO_SHMTUNE, {}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readLimits().shmmax, "4194304\n");
  EXPECT_NE(run.err.find("setMaxSharedMemory: could not set kernel.shmmax!"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("setSharedMemoryId: could not set kernel.shmmni!"), std::string::npos) << run.err;
  // shmall is at its floor: no write, no line.
  EXPECT_EQ(run.err.find("kernel.shmall"), std::string::npos) << run.err;
}

}  // namespace
