// The shell object's presets: listening modes, activation, preset parameters
// and composition. Run under dbus-run-session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell_object_support.h"

namespace {

using namespace shelltest;
using namespace std::chrono_literals;
namespace d = kelto::host::dispatch;

// What the other process's callbacks saw, one line per call.
std::vector<std::string> g_seen;

// Runs in the forked child. It turns one array notification into a line, with each value truncated
// to int: ids {3,4} and values {22.0,32.0} give "array 3=22 4=32".
void* onArray(unsigned* ids, double* values, unsigned count, void*) {
  std::string line = "array";
  for (unsigned i = 0; i < count; ++i) line += " " + std::to_string(ids[i]) + "=" + std::to_string(int(values[i]));
  g_seen.push_back(line);
  return nullptr;
}

// The " off-main" suffix makes the other process's expected lines also check that the callback ran
// on the main dispatch thread.
void* onPreset(int outputMode, int soundMode, void*) {
  g_seen.push_back("preset " + std::to_string(outputMode) + "," + std::to_string(soundMode) +
                   (d::isMainThread() ? "" : " off-main"));
  return nullptr;
}

class ShellPresets : public ShellObjectTest {
 protected:
  // Each test gets a new object with the listening-mode presets registered. A failed registration
  // stops the test before it can run against an object without the pairs.
  void SetUp() override {
    ShellObjectTest::SetUp();
    shell = makeShell();
    ASSERT_TRUE(registerPresets(*shell, listeningModePresets()));
  }
  void TearDown() override {
    // The object is destroyed before the base teardown, so it never outlives what the base set up.
    shell.reset();
    ShellObjectTest::TearDown();
  }

  double active(unsigned id) {
    // -1 stays only when GetParameter fails, and that failure is reported with the id.
    double value = -1;
    EXPECT_TRUE(shell->GetParameter(id, &value)) << "id " << id;
    return value;
  }
  unsigned activeType() {
    // 0xDEAD stays when the call fails without writing. The (-1,-1) pair means the active one.
    unsigned tags = 0xDEAD;
    EXPECT_TRUE(shell->Preset_GetType(-1, -1, &tags));
    return tags;
  }

  std::unique_ptr<CKeltoFXImpl> shell;
};

TEST_F(ShellPresets, ActivationGivesThePairItsDefaultTagsAndValues) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  EXPECT_EQ(activeType(), 0x4100u);
  EXPECT_EQ(storedDword(userKey(0, 0), "Type"), 0x4100u);
  EXPECT_EQ(active(2), 10.0);
  EXPECT_EQ(active(3), 21.0) << "the 0x4000 sub-preset is in force";
  EXPECT_EQ(active(4), 30.0);
  EXPECT_EQ(active(5), 1.5);
}

TEST_F(ShellPresets, ListeningModeSwitchPostsOnlyTheChangedValues) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  ASSERT_EQ(activeType(), 0x4100u);
  // The recorder is created after activation, so it holds only what the switch posts.
  NotificationRecorder recorder;

  ASSERT_TRUE(shell->Preset_SetTypeEx(-1, -1, 0x8000, 0x14000));
  EXPECT_EQ(activeType(), 0x8100u);
  EXPECT_EQ(active(3), 22.0);
  EXPECT_EQ(active(4), 32.0);
  EXPECT_EQ(active(5), 1.5) << "the 0x100 sub-preset stays in force";
  auto seen = recorder.take();
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"SetParametersArray", "PresetChanged"}));
  // Only 3 (21 to 22) and 4 (30 to 32) change; 5 stays 1.5, so the array lists ids 3 and 4 alone.
  EXPECT_EQ(seen[0].ids, (std::vector<unsigned>{3, 4}));

  // The tags are already 0x8100, so the same switch again changes no value and posts no array.
  ASSERT_TRUE(shell->Preset_SetTypeEx(-1, -1, 0x8000, 0x14000));
  EXPECT_EQ(activeType(), 0x8100u);
  EXPECT_EQ(kinds(recorder.take()), std::vector<std::string>{"PresetChanged"});

  ASSERT_TRUE(shell->Preset_SetActive(-1, -1));
  EXPECT_EQ(kinds(recorder.take()), std::vector<std::string>{"PresetChanged"}) << "nothing changed: no array";
}

TEST_F(ShellPresets, ListeningModeSwitchReachesAnotherProcess) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  Pipe ready;
  Pipe result;
  // The child exits with 2, 3 or 4 to tell the parent which step failed; waitChild returns that
  // code.
  const pid_t child = ::fork();
  if (child == 0) {
    ready.closeRead();
    result.closeRead();
    CKeltoFXImpl other(15, 0);
    other.Initialize("APORenderC", 0, nullptr);
    if (!other.RegisterChangeNotification_Array(onArray, nullptr) ||
        !other.Preset_RegisterChangeNotification(onPreset, nullptr))
      ::_exit(2);
    bool registered = false;
    // Running the main loop until a block queued after the registrations has run means the child
    // is listening before it sends "r".
    d::mainQueue().async([&] { registered = true; });
    if (d::runMainUntil([&] { return registered; }, 30s) != d::RunResult::done) ::_exit(3);
    ready.write("r");
    // The child waits for three lines: one array and two preset notifications.
    if (d::runMainUntil([&] { return g_seen.size() >= 3; }, 30s) != d::RunResult::done) ::_exit(4);
    // Extra callbacks would show up in the compared list instead of being missed.
    d::runMainFor(300ms);  // anything more would arrive by now
    std::string all;
    for (const std::string& line : g_seen) all += line + "\n";
    result.write(all);
    ::_exit(0);
  }
  // Without these closes the parent's own write ends would keep the pipes open, and readAll would
  // never see end of file.
  ready.closeWrite();
  result.closeWrite();
  // If the child dies before writing, readByte gives -1 and the test stops instead of waiting.
  ASSERT_EQ(ready.readByte(), 'r') << "the listening process did not start";
  ASSERT_TRUE(shell->Preset_SetTypeEx(-1, -1, 0x8000, 0x14000));
  const std::string seen = result.readAll();
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(lines(seen), (std::vector<std::string>{"array 3=22 4=32", "preset 0,0", "preset 0,0"}));
}

TEST_F(ShellPresets, ApplicationListeningModeReachesEverySoundModeOfTheOutput) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  ASSERT_TRUE(shell->Preset_SetTypeEx(-1, -3, 0x10000, 0xC000));
  EXPECT_EQ(storedDword(userKey(0, 0), "Type"), 0x10100u);
  EXPECT_EQ(storedDword(userKey(0, 1), "Type"), 0x10000u) << "a pair without Type gets the enabled bit alone";
  EXPECT_FALSE(storedDword(userKey(2, 0), "Type").has_value() && *storedDword(userKey(2, 0), "Type") & 0x10000u);
  EXPECT_EQ(active(3), 20.0) << "no sub-preset in force carries 3 any more";
  EXPECT_EQ(active(4), 33.0);
}

TEST_F(ShellPresets, ActivatingAnotherOutputBracketsTheSwitchAndRemembersSoundModes) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 1));
  ASSERT_TRUE(shell->SetParameter(1, 0.25));
  NotificationRecorder recorder;
  ASSERT_TRUE(shell->Preset_SetActive(2, -1));
  EXPECT_EQ(storedDword(kActiveKey, "ActiveOutputMode"), 2u);
  EXPECT_EQ(storedDword(kActiveKey, "ActiveSoundMode"), 0u);
  EXPECT_EQ(active(2), 12.0);
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.25) << "the bypass of the bracket is released";
  const auto seen = kinds(recorder.take());
  EXPECT_EQ(seen, (std::vector<std::string>{"SetParameter", "SetParametersArray", "SetParameter", "PresetChanged"}));

  ASSERT_TRUE(shell->Preset_SetActive(0, -1));
  EXPECT_EQ(storedDword(kActiveKey, "ActiveSoundMode"), 1u) << "output 0 remembers sound mode 1";
  EXPECT_EQ(active(2), 11.0);
}

TEST_F(ShellPresets, SpecialModesOfActivation) {
  struct Case {
    int outputMode;
    int soundMode;
    bool result;
  } cases[] = {{-5, 0, false}, {0, -3, false}, {-2, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outputMode) + "," + std::to_string(c.soundMode));
    NotificationRecorder recorder;
    EXPECT_EQ(shell->Preset_SetActive(c.outputMode, c.soundMode), c.result);
    EXPECT_EQ(kinds(recorder.take()), std::vector<std::string>{"PresetChanged"});
  }
  int outputMode = 0;
  // A null sound-mode pointer is accepted; both null fails.
  ASSERT_TRUE(shell->Preset_GetActive(&outputMode, nullptr));
  EXPECT_EQ(outputMode, -2);
  EXPECT_FALSE(shell->Preset_GetActive(nullptr, nullptr));
  unsigned tags = 0;
  EXPECT_FALSE(shell->Preset_GetType(-1, -1, &tags)) << "-2 active selects no pair";
}

TEST_F(ShellPresets, AFreshObjectsFirstWriteToAllModesReachesTheRegisteredPairs) {
  // A new object has not read the registered presets yet; its first write
  // must still find the pairs they define.
  shell.reset();
  shell = makeShell();
  // Output and sound mode -3 together reach both registered pairs of output 0.
  ASSERT_TRUE(shell->Preset_SetParameter(4, 6.0, -3, -3));
  EXPECT_EQ(storedDouble(userKey(0, 0), "Param4"), 6.0);
  EXPECT_EQ(storedDouble(userKey(0, 1), "Param4"), 6.0);
}

TEST_F(ShellPresets, PresetParametersGoToUserKeysAndToTheActiveValueUnlessASubPresetHoldsThem) {
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  // The user key takes 99, but the active value of 3 stays with the sub-preset.
  ASSERT_TRUE(shell->Preset_SetParameter(3, 99.0, 0, 0));
  EXPECT_EQ(storedDouble(userKey(0, 0), "Param3"), 99.0);
  EXPECT_EQ(active(3), 21.0) << "the sub-preset in force keeps its value";
  ASSERT_TRUE(shell->Preset_SetParameter(2, 55.0, -1, -1));
  EXPECT_EQ(active(2), 55.0);

  // Output -1 resolves to the active output 0. Sound -3 then covers (0,0) and (0,1) but not output
  // 2.
  ASSERT_TRUE(shell->Preset_SetParameter(4, 7.0, -1, -3));
  EXPECT_EQ(storedDouble(userKey(0, 0), "Param4"), 7.0);
  EXPECT_EQ(storedDouble(userKey(0, 1), "Param4"), 7.0);
  EXPECT_FALSE(storedDouble(userKey(2, 0), "Param4"));

  ASSERT_TRUE(shell->Preset_SetParameter(2, 1.0, 5, 0)) << "a pair outside the presets still has a user key";
  EXPECT_EQ(storedDouble(userKey(5, 0), "Param2"), 1.0);
  // Output -4 is rejected, while an unregistered output 5 is accepted.
  EXPECT_FALSE(shell->Preset_SetParameter(2, 1.0, -4, 0));

  double value = 0;
  ASSERT_TRUE(shell->Preset_GetParameter(2, &value, 0, 1));
  EXPECT_EQ(value, 11.0) << "no user value: the base preset's";
  EXPECT_FALSE(shell->Preset_GetParameter(9, &value, 0, 1));
  // This reads 99 from the user key written above.
  ASSERT_TRUE(shell->Preset_GetParameter(3, &value, -1, -1));
  EXPECT_EQ(value, 99.0) << "sub-presets are not consulted";

  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  EXPECT_EQ(active(3), 21.0) << "recomposed: the sub-preset still beats the user";
}

TEST_F(ShellPresets, TypesAndFlags) {
  unsigned tags = 0xDEAD;
  ASSERT_TRUE(shell->Preset_GetType(2, 0, &tags));
  EXPECT_EQ(tags, 0u) << "pair (2,0) has default tags 0 and no Type";
  EXPECT_FALSE(shell->Preset_GetType(0, 0, nullptr));

  ASSERT_TRUE(shell->Preset_SetType(0, 1, 0x8000));
  ASSERT_TRUE(shell->Preset_GetType(0, 1, &tags));
  EXPECT_EQ(tags, 0x8000u);

  unsigned flags = 0;
  ASSERT_TRUE(shell->Preset_GetFlags(0, 0, &flags));
  EXPECT_EQ(flags, 1u);
  ASSERT_TRUE(shell->Preset_GetFlags(0, 1, &flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(shell->Preset_GetFlags(7, 0, &flags));
  EXPECT_FALSE(shell->Preset_GetFlags(0, 0, nullptr));
}

TEST_F(ShellPresets, LongChunkIsNotCopiedIntoTheActiveKey) {
  auto* user = shell->GetRegistryPreset_User(0, 0, 1);
  ASSERT_NE(user, nullptr);
  // One byte over kChunkCopySize is not copied, while exactly kChunkCopySize is.
  std::vector<unsigned char> longChunk(CKeltoFXImpl::kChunkCopySize + 1, 0xAB);
  ASSERT_TRUE(user->SetChunk(0, longChunk.data(), longChunk.size()));
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  EXPECT_FALSE(stored(kActiveKey, "Chunk0"));

  std::vector<unsigned char> fitting(CKeltoFXImpl::kChunkCopySize, 0xCD);
  ASSERT_TRUE(user->SetChunk(0, fitting.data(), fitting.size()));
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  auto copied = stored(kActiveKey, "Chunk0");
  ASSERT_TRUE(copied && copied->asData());
  EXPECT_EQ(*copied->asData(), fitting);
}

TEST_F(ShellPresets, BypassedCompositionKeepsParameterOneAsSavedValue) {
  auto* user = shell->GetRegistryPreset_User(0, 0, 1);
  ASSERT_TRUE(user->SetParameter(1, 0.5));
  // The user preset holds 0.5 for Param1 while the current value is 0.0 and bypass is on.
  ASSERT_TRUE(shell->SetParameter(1, 0.0));
  ASSERT_TRUE(shell->SetBypassMode(true));
  NotificationRecorder recorder;
  ASSERT_TRUE(shell->Preset_SetActive(0, 0));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 1.0);
  // Activation under bypass stores 1.0 as the active Param1 and keeps the user's 0.5 aside.
  // Releasing bypass writes the 0.5 back.
  EXPECT_EQ(shell->m_dBypassSavedValue, 0.5);
  const auto seen = recorder.take();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen[0].what, "SetParametersArray");
  EXPECT_EQ(seen[0].ids.front(), 1u) << "the posted list still carries the bypass entry";
  ASSERT_TRUE(shell->SetBypassMode(false));
  EXPECT_EQ(storedDouble(kActiveKey, "Param1"), 0.5);
}

}  // namespace
