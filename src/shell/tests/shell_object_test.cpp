// The shell object's life cycle, active parameters, chunks, properties,
// bypass and smoothing. Run under dbus-run-session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RegistryWrapper.h"
#include "algsys.h"
#include "log_capture.h"
#include "paths.h"
#include "shell_object_support.h"
#include "testsupport.h"

namespace {

using namespace shelltest;
using Clock = std::chrono::steady_clock;

// Adds nothing to ShellObjectTest; it only gives these tests their own suite name.
class ShellObject : public ShellObjectTest {};

// One stream-name case: the string given to Initialize, then the name, suffix, connection and
// active key path expected after it.
struct StreamNameCase {
  const char* streamName;
  const char* name;
  const char* suffix;
  const char* connection;
  const char* activePath;
};

// A ';' splits the stream name from a suffix. The suffix "x" keeps the default connection and
// General key, while "3" gives the connection "KAQACAPO;3" and the Stream3 key.
TEST_F(ShellObject, StreamNameSuffixNamesTheConnectionAndKeys) {
  const StreamNameCase cases[] = {
      {"APORenderC", "APORenderC", "", "KAQACAPO", "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General"},
      {"APORenderC;x", "APORenderC", "x", "KAQACAPO", "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General"},
      {"APORenderC;3", "APORenderC", "3", "KAQACAPO;3", "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Stream3"},
  };
  for (const StreamNameCase& c : cases) {
    SCOPED_TRACE(c.streamName);
    auto shell = makeShell(c.streamName);
    EXPECT_EQ(shell->m_strStreamName, c.name);
    EXPECT_EQ(shell->m_strStreamSuffix, c.suffix);
    EXPECT_STREQ(shell->m_strConnectionName.c_str(), c.connection);
    // The size must equal kPathSize for both an 8-character and a 10-character name, so the string
    // is held at a fixed length with NULs after the name; that is why c_str() is compared.
    EXPECT_EQ(shell->m_strConnectionName.size(), CKeltoFXImpl::kPathSize);
    EXPECT_STREQ(shell->m_strActivePath.c_str(), c.activePath);
    EXPECT_EQ(shell->m_streamType, 15);
    // Each case tears down its own connection, since TearDown removes only KAQACAPO and KAQAAPO,
    // not "KAQACAPO;3".
    shell->Uninitialize();
    removeConnectionObjects(c.connection);
  }
}

// The library is linked under the system root as a .so, while the module path given ends in
// .dylib; stream type 11 is still expected for it. A nonexistent or empty module gives 0. All
// three cases use the plain KAQAAPO connection and the non-_C General key.
TEST_F(ShellObject, ModulePathThatLoadsAsShellMakesStreamTypeEleven) {
  // Module paths are system paths: the library is placed under the root.
  const std::string folder = "/Library/Application Support/Kelto/KeltoJk";
  std::filesystem::create_directories(kelto::host::systemPath(folder));
  const std::string installed = kelto::host::systemPath(folder + "/libQuorAudioShell.so");
  // create_symlink fails if the link already exists, so any link left from an earlier run is
  // removed first.
  std::filesystem::remove(installed);
  std::filesystem::create_symlink(KELTO_SHELL_LIBRARY, installed);
  const std::string module = folder + "/libQuorAudioShell.dylib";
  struct {
    const char* module;
    int streamType;
  } cases[] = {{module.c_str(), 11}, {"/nonexistent/libQuorAudioShell.so", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    CKeltoFXImpl shell(0, 0);
    shell.Initialize(nullptr, 0, c.module);
    EXPECT_EQ(shell.m_streamType, c.streamType);
    EXPECT_STREQ(shell.m_strConnectionName.c_str(), "KAQAAPO");
    EXPECT_STREQ(shell.m_strActivePath.c_str(), "SOFTWARE\\Kelto Audio\\QuorAudio\\General");
    shell.Uninitialize();
  }
}

// SetParameter must store the value as Param<id> under the active key and post one SetParameter
// naming the id. The recorder also receives this process's own posts.
TEST_F(ShellObject, ParameterIsStoredAndPostedToOthers) {
  NotificationRecorder recorder;
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetParameter(2408, 57.0));
  EXPECT_EQ(storedDouble(kActiveKey, "Param2408"), 57.0);
  double value = 0;
  ASSERT_TRUE(shell->GetParameter(2408, &value));
  EXPECT_EQ(value, 57.0);

  value = 3.0;
  // 2409 was never set, so the read fails and must leave the caller's value untouched.
  EXPECT_FALSE(shell->GetParameter(2409, &value));
  EXPECT_EQ(value, 3.0) << "a missing value leaves the output alone";

  const auto seen = recorder.take();
  ASSERT_EQ(kinds(seen), std::vector<std::string>{"SetParameter"});
  EXPECT_EQ(seen[0].ids, std::vector<unsigned>{2408});
}

// Null arrays with count 0 read successfully, and a zero-length set is still posted with an empty
// id list.
TEST_F(ShellObject, ParameterArrays) {
  NotificationRecorder recorder;
  auto shell = makeShell();
  EXPECT_TRUE(shell->GetParametersArray(nullptr, nullptr, 0));

  const unsigned ids[3] = {2, 3, 4};
  const double values[3] = {1.0, 2.0, 3.0};
  ASSERT_TRUE(shell->SetParametersArray(ids, values, 3));
  ASSERT_TRUE(shell->SetParametersArray(ids, values, 0)) << "an empty array is still posted";

  const unsigned someMissing[3] = {2, 9, 4};
  double read[3] = {0, -1, 0};
  // One missing id makes the whole read fail. Found slots are still filled and the missing slot
  // keeps -1.
  EXPECT_FALSE(shell->GetParametersArray(someMissing, read, 3));
  EXPECT_EQ(read[0], 1.0);
  EXPECT_EQ(read[1], -1.0);
  EXPECT_EQ(read[2], 3.0);

  const auto seen = recorder.take();
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"SetParametersArray", "SetParametersArray"}));
  EXPECT_EQ(seen[0].ids, (std::vector<unsigned>{2, 3, 4}));
  EXPECT_TRUE(seen[1].ids.empty());
}

TEST_F(ShellObject, ChunksAndPropertiesAreStoredWhole) {
  auto shell = makeShell();
  const unsigned char chunk[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(shell->SetChunk(0, chunk, sizeof chunk)) << "a stored chunk is reported as stored";
  unsigned char buffer[8] = {};
  // size carries the buffer capacity (8) in and the stored length (5) out.
  unsigned long size = sizeof buffer;
  ASSERT_TRUE(shell->GetChunk(0, buffer, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(buffer, chunk, 5), 0);

  const char property[] = "abcdef";
  ASSERT_TRUE(shell->SetProperty(7, property, 6));
  unsigned long returned = 99;
  char small[5] = {};
  // A 5-byte buffer is too small for the 6-byte property; the call fails and leaves returned at
  // 99. A missing id or a null buffer fails as well.
  EXPECT_FALSE(shell->GetProperty(7, small, sizeof small, &returned));
  EXPECT_EQ(returned, 99u);
  char exact[6] = {};
  ASSERT_TRUE(shell->GetProperty(7, exact, sizeof exact, &returned));
  EXPECT_EQ(returned, 6u);
  EXPECT_EQ(std::memcmp(exact, property, 6), 0);
  returned = 99;
  EXPECT_FALSE(shell->GetProperty(8, exact, sizeof exact, &returned));
  EXPECT_EQ(returned, 99u);
  EXPECT_FALSE(shell->GetProperty(7, nullptr, 6, &returned));
}

// Engaging bypass stores 1.0 in Param1, while reads return the user's value. Set calls while
// engaged change only that saved value and post nothing. Release writes the saved value back and
// posts once.
TEST_F(ShellObject, BypassKeepsTheUsersValueAndNests) {
  NotificationRecorder recorder;
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetParameter(1, 0.25));
  // Drains the post of the setup call, so the checks below see only bypass traffic.
  recorder.take();

  // With no bypass engaged, releasing returns true and Param1 keeps 0.25.
  EXPECT_TRUE(shell->SetBypassMode(false)) << "releasing without an engaged bypass changes nothing";
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.25);

  ASSERT_TRUE(shell->SetBypassMode(true));
  ASSERT_TRUE(shell->SetBypassMode(true));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0);
  double value = 0;
  ASSERT_TRUE(shell->GetParameter(1, &value));
  EXPECT_EQ(value, 0.25) << "the second engage must not save the bypass value";

  // While engaged, parameter 1 is the saved value only.
  ASSERT_TRUE(shell->SetParameter(1, 0.5));
  ASSERT_TRUE(shell->GetParameter(1, &value));
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0);
  auto seen = recorder.take();
  // Only the engage is posted; the second engage and the set of 0.5 while engaged add nothing.
  ASSERT_EQ(kinds(seen), std::vector<std::string>{"SetParameter"}) << "only the engage is posted";
  EXPECT_EQ(seen[0].ids, std::vector<unsigned>{1});

  ASSERT_TRUE(shell->SetBypassMode(false));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.5);
  EXPECT_FALSE(stored(kActiveKey, "BypassSavedValue")) << "a released bypass leaves no record";
  seen = recorder.take();
  ASSERT_EQ(kinds(seen), std::vector<std::string>{"SetParameter"});
}

// Mode 0 opens a smoothing bracket and mode 1 closes one, with each call's marker on
// m_smoothingStack. The first open engages bypass and waits at least 40 ms, and a nested open adds
// a marker without re-engaging. The first close releases and waits at least 30 ms, and a later
// close only pops. A close on an empty stack, or any other mode, fails.
TEST_F(ShellObject, SmoothingBracketsEngageOnceAndWait) {
  kelto::test::LogLines lines;
  kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &lines);
  // Tracing is enabled before the shell exists, so the Begin and End lines are captured.
  ALGSYS_TraceSet(7, "test");
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetParameter(1, 0.0));

  EXPECT_FALSE(shell->SetDoubleBufferingMode(1, 0)) << "a close without an open";
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.0);

  auto start = Clock::now();
  ASSERT_TRUE(shell->SetDoubleBufferingMode(0, 0));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  ASSERT_TRUE(shell->SetDoubleBufferingMode(0, 0));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0);

  start = Clock::now();
  ASSERT_TRUE(shell->SetDoubleBufferingMode(1, 0));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.0) << "the first close releases";
  EXPECT_FALSE(shell->m_bBypass);
  ASSERT_TRUE(shell->SetDoubleBufferingMode(1, 0)) << "the second close still consumes its marker";
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.0);
  // Both markers are gone, so a third close fails.
  EXPECT_FALSE(shell->SetDoubleBufferingMode(1, 0));

  ASSERT_TRUE(shell->SetDoubleBufferingMode(0, 0));
  EXPECT_FALSE(shell->SetDoubleBufferingMode(5, 0)) << "another mode consumes the marker and fails";
  EXPECT_TRUE(shell->m_smoothingStack.empty());

  // Tracing is reset before counting. There are three Begin lines, one per open at 681, 683 and
  // 695, and two End lines.
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
  EXPECT_EQ(lines.count("Smoothing BP Begin"), 3u);
  EXPECT_EQ(lines.count("Smoothing BP End"), 2u);
}

TEST_F(ShellObject, BypassLeftByAnEndedProcessIsGivenBack) {
  {
    auto shell = makeShell();
    ASSERT_TRUE(shell->SetParameter(1, 0.25));
    shell->Uninitialize();
  }
  // _exit skips destructors and Uninitialize, so the bypass records stay in the store as the
  // crashed process left them.
  const int child = kelto::test::runInChild([]() -> int {
    CKeltoFXImpl shell(15, 0);
    shell.Initialize("APORenderC", 0, nullptr);
    shell.SetBypassMode(true);
    shell.SetParameter(1, 0.75);  // the user's change while bypassed
    ::_exit(0);                   // ends without releasing
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0);
  EXPECT_EQ(storedDouble(kActiveKey, "BypassSavedValue"), 0.75);

  // Initializing a shell is what triggers the recovery checked below.
  auto shell = makeShell();
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.75);
  EXPECT_FALSE(stored(kActiveKey, "BypassSavedValue"));
  EXPECT_FALSE(stored(kActiveKey, "BypassOwnerPID"));
}

// While the owning process still runs, a new shell must leave the engaged 1.0 alone. Once the
// recorded owner PID no longer runs and Param1 no longer holds the bypass value, the next shell
// keeps the newer value and only removes the record.
TEST_F(ShellObject, BypassRecordOfALiveOrOverruledOwnerIsLeftAlone) {
  auto owner = makeShell();
  ASSERT_TRUE(owner->SetParameter(1, 0.25));
  ASSERT_TRUE(owner->SetBypassMode(true));
  auto other = makeShell();
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0) << "the owner still lives";

  // An ended owner whose bypass value someone has since overwritten: the
  // newer value stays, the record goes.
  WriteRegDWORD(owner->m_regActive.m_hKeyObject, "BypassOwnerPID", 0x7FFFFFF0u);
  // 0.5 overwrites the bypass value 1.0, so the record is stale in both ways when the third shell
  // starts.
  ASSERT_TRUE(other->SetParameter(1, 0.5));
  auto third = makeShell();
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.5);
  EXPECT_FALSE(stored(kActiveKey, "BypassOwnerPID"));
}

// Uninitialize with bypass engaged must give back the user's 0.25 and remove BypassSavedValue.
TEST_F(ShellObject, UninitializeReleasesAnEngagedBypass) {
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetParameter(1, 0.25));
  ASSERT_TRUE(shell->SetBypassMode(true));
  shell->Uninitialize();
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.25);
  EXPECT_FALSE(stored(kActiveKey, "BypassSavedValue"));
}

// The shell object connects without exclusivity: another connection's claim
// (a live one or one a crashed holder left) never freezes its changes.
TEST_F(ShellObject, AnotherHoldersExclusiveAccessLeavesTheShellsChangesGoing) {
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetParameter(2, 1.0));
  {
    // A second client claims exclusive access to the same connection; the shell's parameter writes
    // must keep succeeding and being stored.
    CInterProcessComm holder;
    ASSERT_TRUE(holder.Connect(kHeadphoneConnection, false, true));
    ASSERT_TRUE(holder.IsExclusive());

    EXPECT_TRUE(shell->SetParameter(2, 5.0));
    const unsigned ids[1] = {2};
    const double values[1] = {6.0};
    EXPECT_TRUE(shell->SetParametersArray(ids, values, 1));
    EXPECT_EQ(storedDouble(kActiveKey, "Param2"), 6.0);
  }
  // After the holder is destroyed, writes keep working as before.
  EXPECT_TRUE(shell->SetParameter(2, 7.0));
  EXPECT_EQ(storedDouble(kActiveKey, "Param2"), 7.0);
  // Removes the holder's exclusive semaphore by its global name, so it does not carry over into
  // later tests.
  removeSemaphore(std::string("Global\\") + kHeadphoneConnection + "_Exclusive");
}

// An integer value and a text entry must each read back exactly what was set through the shell.
TEST_F(ShellObject, RuntimeDataThroughTheShell) {
  auto shell = makeShell();
  ASSERT_TRUE(shell->SetRuntimeData_Value(3, 42));
  int value = 0;
  ASSERT_TRUE(shell->GetRuntimeData_Value(3, &value));
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(shell->SetRuntimeData_Text(13, "Jk Headphones"));
  char text[CAPORuntimeData::kTextSize + 1] = {};
  ASSERT_TRUE(shell->GetRuntimeData_Text(13, text, sizeof text));
  EXPECT_STREQ(text, "Jk Headphones");
}

}  // namespace
