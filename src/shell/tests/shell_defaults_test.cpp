// Registration of default presets, reverting pairs, and the names, counts,
// properties and remembered sound modes read from them. Run under
// dbus-run-session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KeltoFXInterface.h"
#include "algsys.h"
#include "log_capture.h"
#include "shell_object_support.h"
#include "testsupport.h"

namespace {

using namespace shelltest;

// Fixture that adds a temporary directory for preset files written to disk; the directory lives as
// long as the fixture, so each path handed out stays valid for the whole test.
class ShellDefaults : public ShellObjectTest {
 protected:
  // Writes the bytes as preset<N>.mps under dir and returns the path. files is incremented before
  // use, so the first file is preset1.mps and no two calls reuse a name. An empty vector yields an
  // empty file, which FilePathFailures relies on.
  std::string writeFile(const std::vector<unsigned char>& bytes) {
    const std::string path = dir.path() + "/preset" + std::to_string(++files) + ".mps";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  kelto::test::TempDir dir;
  // Counter behind the file names; it only grows within one test.
  int files = 0;
};

// Registers the same file three times: twice with an empty or null tag, then with "Jk". The key
// must hold a single value each time, so an empty tag and a null tag name the same value
// "DefaultPreset", and a tagged registration replaces it with "DefaultPreset" plus the tag instead
// of adding a second value.
TEST_F(ShellDefaults, RegistrationLeavesExactlyOneValue) {
  auto shell = makeShell();
  const std::string path = writeFile(bpamFile(listeningModePresets()));
  ASSERT_TRUE(shell->Preset_SaveDefault(path.c_str(), "", 0));
  ASSERT_TRUE(shell->Preset_SaveDefault(path.c_str(), nullptr, 0));
  EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPreset"});
  ASSERT_TRUE(shell->Preset_SaveDefault(path.c_str(), "Jk", 0));
  EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPresetJk"});

  // listeningModePresets has outputs 0 and 2, and the remembered sound mode of each is expected to
  // be 0 after registration.
  EXPECT_EQ(storedDword(kActiveKey, "SoundModeOnOutput0"), 0u);
  EXPECT_EQ(storedDword(kActiveKey, "SoundModeOnOutput2"), 0u);
  // 0x4100 is the OR of the tags of the (0,0) sub-presets whose flags are 1: 0x4000 (Movie Mode 0)
  // | 0x100 (Movie Extra). Mode 1 and Mode 2 have flags 0 and stay out.
  EXPECT_EQ(storedDword(userKey(0, 0), "Type"), 0x4100u);
  // Music, the (0,1) base preset, has tags 0 and none of the sub-presets, so its user key is
  // expected to hold no values at all.
  EXPECT_EQ(storedNames(userKey(0, 1)), std::vector<std::string>{}) << "no default tags, no user values";
  double value = 0;
  ASSERT_TRUE(shell->GetParameter(3, &value));
  // Base Movie sets parameter 3 to 20.0; the 0x4000 sub-preset overrides it with 21.0, which is
  // the value the active parameter must show.
  EXPECT_EQ(value, 21.0) << "the active pair carries its default preset with its sub-presets";
}

// Three inputs that must be refused: arbitrary bytes, a valid file cut in half, and a valid file
// with a tag one character over kMaxTagLength. After each one, the stored value must be
// byte-identical to the snapshot and the loaded set must still hold its 7 presets.
TEST_F(ShellDefaults, UnreadableRegistrationChangesNothing) {
  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, listeningModePresets()));
  // Snapshot of the registered value, compared after every refused call.
  const auto before = stored(kDefaultPresetsKey, "DefaultPreset");

  std::vector<unsigned char> damaged = bpamFile(listeningModePresets());
  damaged.resize(damaged.size() / 2);
  const std::vector<unsigned char> garbage = {'N', 'O', 'P', 'E', 1, 2, 3, 4, 5, 6};
  const std::string longTag(CKeltoFXImpl::kMaxTagLength + 1, 't');
  const auto good = bpamFile(listeningModePresets());
  struct {
    const std::vector<unsigned char>* bytes;
    const char* tag;
  } cases[] = {{&garbage, ""}, {&damaged, ""}, {&good, longTag.c_str()}};
  for (const auto& c : cases) {
    EXPECT_FALSE(shell->Preset_SaveDefault(static_cast<const void*>(c.bytes->data()),
                                           static_cast<unsigned>(c.bytes->size()), c.tag, 0));
    EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPreset"});
    EXPECT_EQ(stored(kDefaultPresetsKey, "DefaultPreset"), before);
    // 7 is the number of entries in listeningModePresets, so a refused registration must not
    // unload or partly replace the set.
    EXPECT_EQ(shell->m_presetSet.GetPresetCount(), 7);
  }
  // A tag of exactly kMaxTagLength characters is accepted, so the limit is inclusive.
  const std::string longestTag(CKeltoFXImpl::kMaxTagLength, 't');
  EXPECT_TRUE(shell->Preset_SaveDefault(static_cast<const void*>(good.data()), static_cast<unsigned>(good.size()),
                                        longestTag.c_str(), 0));
}

// Empty path, null path and missing file must each fail with one trace line, while an empty file
// fails without any. A missing path together with PRESET_REGISTER_REAPPLY is still expected to
// succeed.
TEST_F(ShellDefaults, FilePathFailures) {
  kelto::test::LogLines lines;
  // The sink is installed and tracing enabled before makeShell, so lines from initialization are
  // counted too.
  kelto::algsys::setTraceSink(&kelto::test::LogLines::sink, &lines);
  ALGSYS_TraceSet(1, "test");
  auto shell = makeShell();
  const std::string empty = writeFile({});
  EXPECT_FALSE(shell->Preset_SaveDefault("", "", 0));
  EXPECT_FALSE(shell->Preset_SaveDefault(static_cast<const char*>(nullptr), "", 0));
  EXPECT_FALSE(shell->Preset_SaveDefault((dir.path() + "/missing.mps").c_str(), "", 0));
  const std::size_t traced = lines.size();
  EXPECT_FALSE(shell->Preset_SaveDefault(empty.c_str(), "", 0));
  EXPECT_EQ(lines.size(), traced) << "an empty file fails silently";
  // With PRESET_REGISTER_REAPPLY the path is never opened, as
  // ReapplyRewritesRememberedModesAndTypes also shows with "/nonexistent".
  EXPECT_TRUE(shell->Preset_SaveDefault((dir.path() + "/missing.mps").c_str(), "", PRESET_REGISTER_REAPPLY));
  // Tracing and the sink are reset before the ASSERT below, so an early return cannot leave the
  // sink pointing at the destroyed local lines.
  ALGSYS_TraceSet(-1, nullptr);
  kelto::algsys::setTraceSink(nullptr, nullptr);
  ASSERT_EQ(traced, 3u);
  EXPECT_NE(lines.line(0).find("Failed to open (\"\") file"), std::string::npos) << lines.line(0);
}

// The user changes the (0,0) type to 0x8000 and sets parameter 2. Reapplying must restore Type to
// the default 0x4100, drop the user's Param2, and leave the registered value name untouched.
TEST_F(ShellDefaults, ReapplyRewritesRememberedModesAndTypes) {
  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, listeningModePresets()));
  ASSERT_TRUE(shell->Preset_SetType(0, 0, 0x8000));
  ASSERT_TRUE(shell->Preset_SetParameter(2, 77.0, 0, 0));
  ASSERT_TRUE(shell->Preset_SaveDefault("/nonexistent", "", PRESET_REGISTER_REAPPLY));
  EXPECT_EQ(storedDword(userKey(0, 0), "Type"), 0x4100u);
  EXPECT_FALSE(stored(userKey(0, 0), "Param2"));
  EXPECT_EQ(storedNames(kDefaultPresetsKey), std::vector<std::string>{"DefaultPreset"});
}

// Makes (0,1) active and edits the (0,0) user preset, then reverts (0,0). The revert must make
// (0,0) the active pair again, strip the user key down to Type, and post one SetParametersArray.
TEST_F(ShellDefaults, RevertOfTheActiveOutputsDefaultPairMakesItActive) {
  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, listeningModePresets()));
  ASSERT_TRUE(shell->Preset_SetActive(0, 1));
  ASSERT_TRUE(shell->Preset_SetParameter(3, 5.0, 0, 0));
  ASSERT_TRUE(shell->Preset_SetProperty(1, "ab", 2, 0, 0));

  // Created after the setup calls; the constructor drains their notifications, so only the
  // revert's posts are recorded.
  NotificationRecorder recorder;
  ASSERT_TRUE(shell->Preset_RevertToDefault(0, 0));
  EXPECT_EQ(storedDword(kActiveKey, "ActiveSoundMode"), 0u);
  EXPECT_EQ(storedDword(kActiveKey, "SoundModeOnOutput0"), 0u);
  EXPECT_EQ(storedNames(userKey(0, 0)), std::vector<std::string>{"Type"});
  const auto seen = recorder.take();
  ASSERT_EQ(kinds(seen), std::vector<std::string>{"SetParametersArray"});
  // The ids {2, 3, 4, 5} are the union of base Movie (2, 3, 4), Movie Mode 0 (3) and Movie Extra
  // (5), the sub-presets in the default type 0x4100.
  EXPECT_EQ(seen[0].ids, (std::vector<unsigned>{2, 3, 4, 5})) << "every value, changed or not";
  double value = 0;
  ASSERT_TRUE(shell->GetParameter(3, &value));
  // 21.0 again comes from the 0x4000 sub-preset, not the 5.0 the user set before the revert.
  EXPECT_EQ(value, 21.0);
}

// Output 3 gets only a 0x4000 sub-preset and no base preset. A user value can still be set there,
// but the revert must fail and keep that value.
TEST_F(ShellDefaults, RevertNeedsABasePreset) {
  auto shell = makeShell();
  auto presets = listeningModePresets();
  presets.push_back({3, 0, 0x4000, 1, "Only a sub-preset", {{2, 1.0}}});
  ASSERT_TRUE(registerPresets(*shell, presets));
  ASSERT_TRUE(shell->Preset_SetParameter(2, 9.0, 3, 0));
  EXPECT_FALSE(shell->Preset_RevertToDefault(3, 0));
  EXPECT_EQ(storedDouble(userKey(3, 0), "Param2"), 9.0);
}

// Besides a valid registration, the store gets a double and a string under DefaultPreset-style
// names and a binary value under an unrelated name. A new shell must load only the 7 registered
// presets.
TEST_F(ShellDefaults, NonBinaryAndForeignValuesAreSkippedWhenLoading) {
  auto writer = makeShell();
  ASSERT_TRUE(registerPresets(*writer, listeningModePresets()));
  kelto::host::defaults::Suite suite(kKeltoDefaultsSuite);
  ASSERT_TRUE(suite.setValue(kDefaultPresetsKey, "DefaultPresetA", kelto::host::defaults::Value(1.0e300)).ok());
  ASSERT_TRUE(suite.setValue(kDefaultPresetsKey, "DefaultPresetB", kelto::host::defaults::Value("text")).ok());
  ASSERT_TRUE(suite.setValue(kDefaultPresetsKey, "Other",
                             kelto::host::defaults::Value(kelto::host::defaults::Data{'R', 'T', 'M', 'X'}))
                  .ok());

  // A second shell reads the store afresh instead of sharing the writer's loaded set.
  auto reader = makeShell();
  int outputs = 0;
  int sounds = 0;
  // The call is made for its side effect of loading the presets; the counts themselves are not
  // checked.
  ASSERT_TRUE(reader->Preset_GetCount(&outputs, &sounds));
  EXPECT_EQ(reader->m_presetSet.GetPresetCount(), 7);
}

// Both presets carry no parameters, so the loaded set reports itself empty, yet the (0,0) user
// preset still gets a default-preset fallback.
TEST_F(ShellDefaults, PresetsWithoutValuesReloadWithoutDanglingFallbacks) {
  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, {{0, 0, 0, 1, "Empty", {}}, {0, 1, 0, 0, "Also empty", {}}}));
  EXPECT_TRUE(shell->m_presetSet.IsEmpty());
  CQuorAudioRegistryPreset* user = shell->GetRegistryPreset_User(0, 0, 0);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(user->m_pDefaultPreset, nullptr);
  char name[16];
  // Each pass replaces the loaded set. The pointer check at 167 then shows the fallback is rebound
  // to the newly loaded preset rather than left on the old one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell->Preset_GetName(nullptr, name, sizeof name, 0, 0, 0));  // reloads
  EXPECT_STREQ(name, "Empty");
  EXPECT_EQ(user->m_pDefaultPreset, shell->m_presetSet.FindPreset(0, 0, 0)) << "fallback follows the reload";
  double value = 0;
  // No preset carries parameter 2, so the read fails. Activating and reverting must still work on
  // value-less presets.
  EXPECT_FALSE(shell->Preset_GetParameter(2, &value, 0, 0));
  EXPECT_TRUE(shell->Preset_SetActive(0, 1));
  EXPECT_TRUE(shell->Preset_RevertToDefault(0, 0));
}

// A 40-character name read into 16-element buffers must come back as its first 15 characters plus
// terminator, narrow and wide alike. Sizes of 0 or below are refused and must write nothing.
TEST_F(ShellDefaults, NamesAreCutToTheBuffer) {
  auto shell = makeShell();
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  ASSERT_EQ(forty.size(), 40u);
  auto presets = listeningModePresets();
  presets[0].name = forty;
  ASSERT_TRUE(registerPresets(*shell, presets));

  char name[16];
  // Filling with 'x' shows that a terminator is really written at index 15.
  std::memset(name, 'x', sizeof name);
  ASSERT_TRUE(shell->Preset_GetName(nullptr, name, 16, 0, 0, 0));
  EXPECT_EQ(std::string(name), forty.substr(0, 15));
  wchar_t wide[16];
  ASSERT_TRUE(shell->Preset_GetNameW(wide, 16, 0, 0, 0));
  EXPECT_EQ(std::wstring(wide), std::wstring(forty.begin(), forty.begin() + 15));

  std::memset(name, 'x', sizeof name);
  // Every refused size in this group leaves the buffer as filled.
  EXPECT_FALSE(shell->Preset_GetName(nullptr, name, 0, 0, 0, 0));
  EXPECT_FALSE(shell->Preset_GetNameW(wide, 0, 0, 0, 0));
  EXPECT_FALSE(shell->Preset_GetName(nullptr, name, -3, 0, 0, 0));
  EXPECT_EQ(name[0], 'x') << "a refused size writes nothing";

  // The last argument selects a sub-preset by its tags. 0x8000 matches Movie Mode 1 exactly, but
  // 0x8100 matches no single preset, so it fails rather than combining presets.
  ASSERT_TRUE(shell->Preset_GetName(nullptr, name, 16, 0, 0, 0x8000));
  EXPECT_STREQ(name, "Movie Mode 1") << "a sub-preset by its exact tags";
  EXPECT_FALSE(shell->Preset_GetName(nullptr, name, 16, 0, 0, 0x8100));
}

TEST_F(ShellDefaults, OutputNamesComeFromBinaryFormatTwoOnly) {
  auto shell = makeShell();
  const auto bytes = bpamFile(listeningModePresets(), {{0, "Headphones"}, {2, "Speakers"}});
  ASSERT_TRUE(shell->Preset_SaveDefault(static_cast<const void*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                        "", 0));
  char name[16] = {};
  ASSERT_TRUE(shell->Preset_GetOutputName(name, sizeof name, 2));
  EXPECT_STREQ(name, "Speakers");
  // -1 is expected to give the same name as output 0 in this setup.
  ASSERT_TRUE(shell->Preset_GetOutputName(name, sizeof name, -1));
  EXPECT_STREQ(name, "Headphones");
  // A size of 4 gives 3 characters plus terminator.
  ASSERT_TRUE(shell->Preset_GetOutputName(name, 4, 0));
  EXPECT_STREQ(name, "Hea");
  EXPECT_FALSE(shell->Preset_GetOutputName(name, sizeof name, 1));
  EXPECT_FALSE(shell->Preset_GetOutputName(name, sizeof name, 256));
  EXPECT_FALSE(shell->Preset_GetOutputName(name, 0, 0));
  EXPECT_FALSE(shell->Preset_GetOutputName(nullptr, 16, 0));

  // Builds a one-preset set in memory and serializes it in the .dat layout for a second shell.
  CQuorAudioPresetSet dat;
  CQuorAudioPreset preset;
  preset.m_nOutputMode = 0;
  preset.m_nSoundMode = 0;
  preset.AddParameter(2, 1.0);
  dat.AddPreset(&preset);
  std::vector<unsigned char> datBytes;
  ASSERT_TRUE(dat.GetDatFormatted(datBytes));
  auto other = makeShell();
  ASSERT_TRUE(other->Preset_SaveDefault(static_cast<const void*>(datBytes.data()),
                                        static_cast<unsigned>(datBytes.size()), "", 0));
  EXPECT_FALSE(other->Preset_GetOutputName(name, sizeof name, 0));
  ASSERT_TRUE(other->Preset_GetName(nullptr, name, sizeof name, 0, 0, 0));
  EXPECT_STREQ(name, "") << "a .dat preset has no name";
}

// With nothing registered, both counts are 1. Afterwards the counts are the highest index plus
// one: outputs 0 and 2 give 3, not the two distinct outputs, and sound modes 0 and 1 give 2.
TEST_F(ShellDefaults, CountsSpanTheHighestModes) {
  auto fresh = makeShell();
  int outputs = 0;
  int sounds = 0;
  ASSERT_TRUE(fresh->Preset_GetCount(&outputs, &sounds));
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(sounds, 1);

  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, {{0, 0, 0, 1, "a", {{2, 1.0}}},
                                       {0, 1, 0, 0, "b", {{2, 2.0}}},
                                       {2, 0, 0, 1, "c", {{2, 3.0}}}}));
  ASSERT_TRUE(shell->Preset_GetCount(&outputs, &sounds));
  EXPECT_EQ(outputs, 3);
  EXPECT_EQ(sounds, 2);
}

// The second shell loads lazily. Before any load, the default type reads 0 with success. After
// Preset_GetCount has loaded the set, (-1,-1) resolves to the (0,0) pair with type 0x4100.
TEST_F(ShellDefaults, DefaultTypesAndParameters) {
  auto registrar = makeShell();
  ASSERT_TRUE(registerPresets(*registrar, listeningModePresets()));

  auto shell = makeShell();
  unsigned tags = 0xDEAD;
  ASSERT_TRUE(shell->Preset_GetDefaultType(0, 0, &tags));
  EXPECT_EQ(tags, 0u) << "not loaded yet";
  int count = 0;
  // The return value is ignored; the call only triggers the load.
  shell->Preset_GetCount(&count, nullptr);
  ASSERT_TRUE(shell->Preset_GetDefaultType(-1, -1, &tags));
  EXPECT_EQ(tags, 0x4100u);
  EXPECT_FALSE(shell->Preset_GetDefaultType(0, 0, nullptr));

  double value = 0;
  ASSERT_TRUE(shell->Preset_GetDefaultParameter(4, &value, 0, 0));
  // 30.0 is base Movie's value for 4, not the 32.0 or 33.0 of the sub-presets.
  EXPECT_EQ(value, 30.0);
  EXPECT_FALSE(shell->Preset_GetDefaultParameter(5, &value, 0, 0)) << "5 lives in a sub-preset only";
  // No preset of (0,0) has tags 7, so there is nothing to read.
  EXPECT_FALSE(shell->Preset_GetDefaultParameter(2, &value, 0, 7));
}

TEST_F(ShellDefaults, PropertiesAndRememberedSoundModes) {
  auto shell = makeShell();
  ASSERT_TRUE(registerPresets(*shell, listeningModePresets()));
  ASSERT_TRUE(shell->Preset_SetActive(0, 1));

  const unsigned char data[4] = {1, 2, 3, 4};
  // -1,-1 resolves to the active pair, so after SetActive(0,1) the property lands in the (0,1)
  // user key.
  ASSERT_TRUE(shell->Preset_SetProperty(9, data, sizeof data, -1, -1));
  EXPECT_TRUE(stored(userKey(0, 1), "Property9"));
  unsigned char buffer[4] = {};
  unsigned long returned = 77;
  // A 3-byte buffer is too small for the 4-byte property; the call fails and must not touch
  // returned.
  EXPECT_FALSE(shell->Preset_GetProperty(9, buffer, 3, &returned, 0, 1));
  EXPECT_EQ(returned, 77u);
  ASSERT_TRUE(shell->Preset_GetProperty(9, buffer, 4, &returned, 0, 1));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::memcmp(buffer, data, 4), 0);

  int sound = 42;
  // Output 7 has no presets, so the read fails and sound stays 42.
  EXPECT_FALSE(shell->Preset_GetSoundMode(&sound, 7));
  EXPECT_EQ(sound, 42);
  EXPECT_FALSE(shell->Preset_SetSoundMode(5, 0)) << "no base preset for (0,5)";
  EXPECT_FALSE(shell->Preset_SetSoundMode(-1, 0));
  // SetSoundMode(0,0) only remembers sound mode 0 for output 0: GetSoundMode(-1) then reads 0,
  // while ActiveSoundMode keeps the 1 set earlier.
  ASSERT_TRUE(shell->Preset_SetSoundMode(0, 0));
  ASSERT_TRUE(shell->Preset_GetSoundMode(&sound, -1));
  EXPECT_EQ(sound, 0);
  EXPECT_EQ(storedDword(kActiveKey, "ActiveSoundMode"), 1u) << "the active pair is not changed";
}

}  // namespace
