/*
 * Exercises the in-memory side of CQuorAudioPresetSet: finding presets by output mode, sound mode
 * and tag mask or by name, creating them on demand, merging tagged sub-presets, listing modes, and
 * copying, assigning, clearing and comparing whole sets. Each test builds its own set through add,
 * which stores a marker value in parameter 1 of every preset. marker and markers read those values
 * back, so order and copies are checked by value rather than by pointer. No state is shared
 * between tests.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"

namespace {

// Adds a preset and answers its position; the parameter 1 holds `marker` so
// tests can tell presets apart after copies.
int add(CQuorAudioPresetSet& set, int outputMode, int soundMode, unsigned int tags, double marker,
        unsigned short flags = 0) {
  CQuorAudioPreset preset;
  preset.m_nOutputMode = outputMode;
  preset.m_nSoundMode = soundMode;
  preset.m_nTags = tags;
  preset.m_nFlags = flags;
  preset.AddParameter(1, marker);
  return set.AddPreset(&preset);
}

double marker(const CQuorAudioPreset* preset) {
  // Starts at -1 so a null preset reads as -1.
  double value = -1.0;
  if (preset != nullptr) preset->GetParameterByQAIndex(1, value);
  return value;
}

std::vector<double> markers(const CQuorAudioPresetSet& set) {
  std::vector<double> out;
  for (int i = 0; i < set.GetPresetCount(); ++i) out.push_back(marker(set.GetPreset(i)));
  return out;
}

TEST(PresetSet, FindPresetMatchesAllThreeCoordinatesExactly) {
  CQuorAudioPresetSet set;
  add(set, 0, 1, 0xC000, 1);
  add(set, 0, 1, 0x4000, 2);
  add(set, 0, 1, 0, 3);
  add(set, 0, 1, 0, 4);
  add(set, 1, 1, 0, 5);
  // Two presets share (0, 1, 0); the one listed first, marker 3, is found.
  EXPECT_EQ(marker(set.FindPreset(0, 1, 0)), 3);
  EXPECT_EQ(marker(set.FindPreset(0, 1, 0x4000)), 2);
  EXPECT_EQ(marker(set.FindPreset(0, 1, 0xC000)), 1);
  // Tag masks must match exactly: 0x8000 alone finds nothing, although 0xC000 contains it.
  EXPECT_EQ(set.FindPreset(0, 1, 0x8000), nullptr);
  EXPECT_EQ(set.FindPreset(-1, 1, 0), nullptr);
}

TEST(PresetSet, GetPresetByPairFindsAnyMaskOrAppendsABasePreset) {
  CQuorAudioPresetSet set;
  add(set, 2, 3, 0x8000, 1);
  // An existing preset is answered whatever its tags, and the path goes unused.
  EXPECT_EQ(marker(set.GetPreset(2, 3, "x.dat")), 1);
  EXPECT_EQ(set.GetPresetCount(), 1);

  // No preset sits at (4, 5), so a base preset with tags 0 is appended and named after the path's
  // stem.
  CQuorAudioPreset* created = set.GetPreset(4, 5, "C:\\presets\\Jk.mps");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(set.GetPresetCount(), 2);
  EXPECT_EQ(set.GetPreset(1), created);
  EXPECT_EQ(created->m_nOutputMode, 4);
  EXPECT_EQ(created->m_nSoundMode, 5);
  EXPECT_EQ(created->m_nTags, 0u);
  EXPECT_EQ(created->m_strName, "Jk");
  EXPECT_EQ(created->m_strSourcePath, "C:\\presets\\Jk.mps");
  EXPECT_EQ(set.GetPreset(4, 5, "other"), created);
  EXPECT_EQ(set.GetPresetCount(), 2);
}

TEST(PresetSet, CreatedPresetIsNamedFromThePath) {
  struct Case {
    const char* path;
    std::string name;
  };
  const std::string longName(300, 'n');
  // Only the last dot of the last backslash-separated part starts the extension. Forward slashes
  // are not separators, and a path ending in a backslash gives an empty name.
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"C:\\Presets\\Default.dat", "Default"},
      {"C:\\Pre.sets\\Default", "Default"},
      {"archive.v2.dat", "archive.v2"},
      {"/Library/Preset/JkPreset.mps", "/Library/Preset/JkPreset"},
      {"folder\\", ""},
  };
  for (const auto& c : cases) {
    CQuorAudioPresetSet set;
    const CQuorAudioPreset* preset = set.GetPreset(0, 0, c.path);
    EXPECT_EQ(preset->m_strName, c.name) << (c.path ? c.path : "(null)");
    EXPECT_EQ(preset->m_strSourcePath, c.path ? c.path : "");
  }
  CQuorAudioPresetSet set;
  // A 300-character stem is cut to its first 254 characters.
  EXPECT_EQ(set.GetPreset(0, 0, ("C:\\" + longName + ".dat").c_str())->m_strName, longName.substr(0, 254));
}

TEST(PresetSet, GetPresetByNameFindsOrCreates) {
  CQuorAudioPresetSet set;
  EXPECT_EQ(set.GetPreset("Rock", false), nullptr);
  CQuorAudioPreset* rock = set.GetPreset("Rock", true);
  ASSERT_NE(rock, nullptr);
  EXPECT_EQ(rock->m_strName, "Rock");
  EXPECT_EQ(rock->m_nOutputMode, -1);
  EXPECT_EQ(set.GetPreset("Rock", true), rock);
  // Name lookup is case-sensitive.
  EXPECT_EQ(set.GetPreset("rock", false), nullptr);
  EXPECT_EQ(set.FindPresetIndex(rock), 0);
  CQuorAudioPreset lookalike = *rock;
  // FindPresetIndex matches by address, so an equal copy is not found.
  EXPECT_EQ(set.FindPresetIndex(&lookalike), -1);
}

TEST(PresetSet, GetTagsPresetMergesSubPresetsInsideTheTags) {
  CQuorAudioPresetSet set;
  add(set, 0, 1, 0, 100);
  add(set, 0, 1, 0x18000, 18);
  add(set, 0, 1, 0x10000, 10);
  add(set, 0, 1, 0x8000, 8);
  add(set, 0, 2, 0x8000, 99);
  struct Case {
    unsigned int tags;
    std::vector<double> values;
  };
  // For 0x18000, the presets tagged 0x18000, 0x10000 and 0x8000 fit inside the mask and are merged
  // in list order, giving markers 18, 10 and 8. The untagged preset and the other sound mode stay
  // out. A mask of 0 or 0x4000 merges nothing.
  for (const Case& c : {Case{0x8000, {8}}, Case{0x18000, {18, 10, 8}}, Case{0, {}}, Case{0x4000, {}}}) {
    CQuorAudioPreset target;
    set.GetTagsPreset(0, 1, c.tags, &target);
    EXPECT_EQ(target.m_ParamValues, c.values) << std::hex << c.tags;
  }
  // With priority 0 throughout the first merged sub-preset decides.
  CQuorAudioPreset target;
  set.GetTagsPreset(0, 1, 0x18000, &target);
  double value = 0.0;
  ASSERT_TRUE(target.GetParameterByQAIndex(1, value));
  EXPECT_EQ(value, 18);
}

TEST(PresetSet, DefaultTagsAreTheOrOfDefaultPresetMasks) {
  CQuorAudioPresetSet set;
  add(set, 0, 1, 0, 1, 1);
  add(set, 0, 1, 0x8000, 2, 1);
  add(set, 0, 1, 0x4000, 3, 0);
  add(set, 0, 2, 0x10000, 4, 1);
  add(set, 0, 3, 0x10000, 5, 2);
  // Only presets with flags 1 add their mask. For (0, 1) the untagged one adds 0 and the 0x4000
  // one has flags 0, leaving 0x8000. Flags 2 at (0, 3) counts for nothing.
  EXPECT_EQ(set.GetDefaultTags(0, 1), 0x8000u);
  EXPECT_EQ(set.GetDefaultTags(0, 2), 0x10000u);
  EXPECT_EQ(set.GetDefaultTags(0, 3), 0u);
  EXPECT_EQ(set.GetDefaultTags(5, 5), 0u);
}

TEST(PresetSet, FindPresetWithTagsReportsSharedBitsUpToCapacity) {
  CQuorAudioPresetSet set;
  add(set, 0, 1, 0, 0);
  add(set, 0, 1, 0x4000, 1);
  add(set, 0, 1, 0x8000, 2);
  add(set, 0, 1, 0x10000, 3);
  add(set, 0, 1, 0x18000, 4);
  add(set, 1, 1, 0x4000, 5);
  CQuorAudioPreset* found[8] = {};
  unsigned int count = 99;
  // With 0x14000, the presets tagged 0x4000, 0x10000 and 0x18000 share a bit, while 0 and 0x8000
  // do not, and output mode 1 is another pair. count, preset to 99, is overwritten.
  set.FindPresetWithTags(0, 1, 0x14000, found, count, 8);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(marker(found[0]), 1);
  EXPECT_EQ(marker(found[1]), 3);
  EXPECT_EQ(marker(found[2]), 4);
  // Capacity 1 keeps the first hit; capacity 0 reports none.
  set.FindPresetWithTags(0, 1, 0x14000, found, count, 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(marker(found[0]), 1);
  set.FindPresetWithTags(0, 1, 0x14000, found, count, 0);
  EXPECT_EQ(count, 0u);
}

TEST(PresetSet, OutputAndSoundModesUnderstandAll) {
  CQuorAudioPresetSet set;
  add(set, 2, 0, 0, 0);
  add(set, 0, 4, 0, 0);
  add(set, 2, 1, 0x8000, 0);
  add(set, 1, 3, 0, 0);
  add(set, 1, 5, 0, 0);

  std::set<int> modes;
  // -1 adds nothing and -3 adds every output mode in the set. Any other value is added as given,
  // even one that no preset uses.
  set.GetOutputModes(-1, modes);
  EXPECT_TRUE(modes.empty());
  set.GetOutputModes(-3, modes);
  EXPECT_EQ(modes, (std::set<int>{0, 1, 2}));
  modes.clear();
  set.GetOutputModes(5, modes);
  EXPECT_EQ(modes, (std::set<int>{5}));

  std::set<int> sounds;
  set.GetSoundModes(1, -3, sounds);
  EXPECT_EQ(sounds, (std::set<int>{3, 5}));
  sounds = {9};
  // A set that already holds modes is left as it is.
  set.GetSoundModes(1, -3, sounds);
  EXPECT_EQ(sounds, (std::set<int>{9}));
  sounds.clear();
  set.GetSoundModes(7, -3, sounds);
  EXPECT_TRUE(sounds.empty());
  set.GetSoundModes(1, -1, sounds);
  EXPECT_TRUE(sounds.empty());
  // A concrete sound mode is added as given, as with output modes.
  set.GetSoundModes(1, 6, sounds);
  EXPECT_EQ(sounds, (std::set<int>{6}));

  std::map<int, std::set<int>> perOutput{{9, {9}}};
  // Each output mode gets its sound modes, and the entry for 9, which no preset uses, is kept.
  set.GetSoundModesPerOutputMode(perOutput);
  EXPECT_EQ(perOutput, (std::map<int, std::set<int>>{{0, {4}}, {1, {3, 5}}, {2, {0, 1}}, {9, {9}}}));
}

TEST(PresetSet, PositionsOutsideTheListGiveNullOrFalse) {
  CQuorAudioPresetSet set;
  add(set, 0, 0, 0, 1);
  EXPECT_EQ(set.GetPreset(-1), nullptr);
  EXPECT_EQ(set.GetPreset(1), nullptr);
  EXPECT_FALSE(set.DeletePreset(1));
  EXPECT_FALSE(set.DeletePreset(-1));
  EXPECT_EQ(set.GetPresetCount(), 1);
  // Null is refused with -1.
  EXPECT_EQ(set.AddPreset(nullptr), -1);
  EXPECT_TRUE(set.DeletePreset(0));
  EXPECT_EQ(set.GetPresetCount(), 0);
}

TEST(PresetSet, AppendPresetSetInsertsCopiesAtAPosition) {
  CQuorAudioPresetSet ab;
  add(ab, 0, 0, 0, 'A');
  add(ab, 0, 0, 0, 'B');
  struct Case {
    int position;
    std::vector<double> order;
  };
  // Presets go in one at a time at the position, so a fixed position reverses them. At 0, A is
  // inserted, then B before it, giving B, A, X. -1 appends in order. 5 lies past the end and
  // behaves like 1.
  for (const Case& c : {Case{0, {'B', 'A', 'X'}}, Case{-1, {'X', 'A', 'B'}}, Case{1, {'X', 'B', 'A'}},
                        Case{5, {'X', 'B', 'A'}}}) {
    CQuorAudioPresetSet x;
    x.m_strName = "x";
    add(x, 0, 0, 0, 'X');
    x.AppendPresetSet(ab, c.position);
    EXPECT_EQ(markers(x), c.order) << c.position;
    EXPECT_EQ(x.m_strName, "x");
    EXPECT_NE(x.GetPreset(0), ab.GetPreset(0));
  }
  CQuorAudioPresetSet self = ab;
  // Appending a set to itself copies its two original presets once, giving A, B, A, B.
  self.AppendPresetSet(self, -1);
  EXPECT_EQ(markers(self), (std::vector<double>{'A', 'B', 'A', 'B'}));
}

TEST(PresetSet, AssignmentAppendsCopiesAndKeepsTheTag) {
  CQuorAudioPresetSet a;
  a.m_strName = "from";
  a.m_strTag = "theirs";
  a.m_strError = "File is corrupted";
  a.m_nProductType = 8;
  a.SetProductVersion(5, 1, 2);
  a.m_OutputModeIds = {3};
  a.m_OutputModeNames = {"Phones"};
  add(a, 0, 0, 0, 'A');
  CQuorAudioPresetSet x;
  x.m_strTag = "mine";
  add(x, 0, 0, 0, 'X');
  // Assignment appends copies after X and takes name, error, product type, version and mode lists,
  // but keeps the target's tag.
  x = a;
  EXPECT_EQ(markers(x), (std::vector<double>{'X', 'A'}));
  EXPECT_EQ(x.m_strTag, "mine");
  EXPECT_EQ(x.m_strName, "from");
  EXPECT_EQ(x.m_strError, "File is corrupted");
  EXPECT_EQ(x.m_nProductType, 8u);
  unsigned char major = 0, minor = 0, subminor = 0;
  x.GetProductVersion(major, minor, subminor);
  // The version 5, 1, 2 folds to 512.
  EXPECT_EQ(major * 100 + minor * 10 + subminor, 512);
  EXPECT_EQ(x.m_OutputModeNames, a.m_OutputModeNames);
  EXPECT_NE(x.GetPreset(1), a.GetPreset(0));

  const CQuorAudioPresetSet copy(a);
  EXPECT_EQ(markers(copy), (std::vector<double>{'A'}));
  // The copy constructor starts with an empty tag.
  EXPECT_EQ(copy.m_strTag, "");
  const CQuorAudioPresetSet& alias = x;
  // Self-assignment leaves the two presets without doubling them.
  x = alias;
  EXPECT_EQ(x.GetPresetCount(), 2);
}

TEST(PresetSet, ClearKeepsTheTagOnly) {
  CQuorAudioPresetSet set;
  set.m_strTag = "tag";
  set.m_strName = "name";
  set.m_strError = "No preset has been found";
  set.m_nProductType = 3;
  set.m_nHeaderByte = 1;
  set.m_nHeaderWord = 2;
  set.SetProductVersion(1, 2, 3);
  set.m_OutputModeIds = {1};
  set.m_OutputModeNames = {"n"};
  add(set, 0, 0, 0, 1);
  EXPECT_FALSE(set.IsEmpty());
  set.Clear();
  EXPECT_EQ(set.GetPresetCount(), 0);
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(set.m_strTag, "tag");
  EXPECT_EQ(set.m_strName + set.m_strError, "");
  EXPECT_EQ(set.m_nProductType + set.m_nHeaderByte + set.m_nHeaderWord + set.m_nVersionMajor +
                set.m_nVersionMinor + set.m_nVersionSubminor,
            0u);
  EXPECT_TRUE(set.m_OutputModeIds.empty());
  EXPECT_TRUE(set.m_OutputModeNames.empty());
}

TEST(PresetSet, IsEmptyLooksAtEveryPreset) {
  CQuorAudioPresetSet set;
  CQuorAudioPreset empty;
  set.AddPreset(&empty);
  // A preset with neither parameters nor chunks counts as empty.
  EXPECT_TRUE(set.IsEmpty());
  CQuorAudioPreset chunkOnly;
  chunkOnly.AddChunk(0, {});
  set.AddPreset(&chunkOnly);
  // An empty chunk is still a chunk, so the set is no longer empty.
  EXPECT_FALSE(set.IsEmpty());
}

TEST(PresetSet, EqualityNeedsEqualLengthsAndEqualPresets) {
  CQuorAudioPresetSet empty;
  CQuorAudioPresetSet one;
  add(one, 0, 0, 0, 1);
  CQuorAudioPresetSet two = one;
  add(two, 0, 0, 0, 2);
  CQuorAudioPresetSet otherCoordinates;
  otherCoordinates.m_strName = "different";
  add(otherCoordinates, 5, 6, 0x8000, 1);
  EXPECT_TRUE(empty == CQuorAudioPresetSet());
  EXPECT_FALSE(empty == one);
  EXPECT_FALSE(one == empty);
  EXPECT_TRUE(one != two);
  // The set name and the presets' modes and tags are not compared.
  EXPECT_TRUE(one == otherCoordinates);
  CQuorAudioPresetSet changed = two;
  // Adding parameter 1 again with value 3 makes the presets differ.
  changed.GetPreset(1)->AddParameter(1, 3);
  EXPECT_TRUE(changed != two);
}

TEST(PresetSet, ClipboardIsNeverAvailable) {
  EXPECT_FALSE(CQuorAudioPresetSet::IsClipboardAvailable(1));
  EXPECT_EQ(CQuorAudioPresetSet::GetCurrentClipboardID(), 0u);
  // Kind 7 is echoed back, while kinds 1 to 3 give 0.
  EXPECT_EQ(CQuorAudioPresetSet::GetClipboardID(7), 7u);
  for (unsigned int kind : {1u, 2u, 3u}) EXPECT_EQ(CQuorAudioPresetSet::GetClipboardID(kind), 0u);
}

}  // namespace
