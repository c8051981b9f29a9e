/*
 * Unit tests pin down the parameter and chunk behaviour of CQuorAudioPreset, whose parameters live
 * in two parallel vectors, m_ParamIds and m_ParamValues. The withParams helper fills those vectors
 * directly, so duplicate ids can be set up without going through AddParameter. The tests show that
 * lookups, AddParameter and merging act on the first entry with a given id, while delete by id
 * removes every match and sorting keeps one entry per id. Other tests fix which fields Clear,
 * operator== and merging leave untouched, and that copies share no storage.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"

namespace {

// Pushes ids and values in matching order, so index i of both vectors describes one parameter.
// Duplicate ids are kept as given, which AddParameter would not do, since it replaces an existing
// id.
CQuorAudioPreset withParams(const std::vector<std::pair<unsigned int, double>>& pairs, unsigned char priority = 0) {
  CQuorAudioPreset preset;
  for (const auto& [id, value] : pairs) {
    preset.m_ParamIds.push_back(id);
    preset.m_ParamValues.push_back(value);
  }
  preset.m_nPriority = priority;
  return preset;
}

// A default preset has -1 for both mode coordinates. IsEmpty turns false as soon as one chunk
// exists, even a chunk with no bytes, so emptiness counts entries rather than payload.
TEST(Preset, NewPresetHasDefaultCoordinatesAndIsEmpty) {
  CQuorAudioPreset preset;
  EXPECT_EQ(preset.m_nOutputMode, -1);
  EXPECT_EQ(preset.m_nSoundMode, -1);
  EXPECT_EQ(preset.m_nFlags, 0);
  EXPECT_EQ(preset.m_nTags, 0u);
  EXPECT_EQ(preset.m_nPriority, 0);
  EXPECT_TRUE(preset.IsEmpty());
  preset.AddChunk(0, {});
  EXPECT_FALSE(preset.IsEmpty());
}

// Id 10 sits at positions 0 and 2. AddParameter overwrites only position 0 (0.0 becomes 2.0) and
// leaves 9.0 at position 2, while the unseen id 11 is appended at the end with 3.0.
TEST(Preset, AddParameterReplacesTheFirstOccurrence) {
  CQuorAudioPreset preset = withParams({{10, 0.0}, {4, 4.0}, {10, 9.0}});
  preset.AddParameter(10, 2.0);
  preset.AddParameter(11, 3.0);
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{10, 4, 10, 11}));
  EXPECT_EQ(preset.m_ParamValues, (std::vector<double>{2.0, 4.0, 9.0, 3.0}));
}

// With id 10 at positions 1 and 2, both lookups report position 1 and value 1.5. A miss returns
// false or -1 and leaves the caller's value and position untouched, which is why they are set to
// -1.0 and -5 before the second call.
TEST(Preset, LookupsSeeTheFirstOccurrence) {
  const CQuorAudioPreset preset = withParams({{4, 1.0}, {10, 1.5}, {10, 7.0}});
  double value = -1.0;
  int position = -1;
  ASSERT_TRUE(preset.GetParameterByQAIndex(10, value, &position));
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(preset.FindParameterWithQAIndex(10), 1);
  EXPECT_EQ(preset.FindParameterWithQAIndex(99), -1);
  value = -1.0;
  position = -5;
  EXPECT_FALSE(preset.GetParameterByQAIndex(99, value, &position));
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(position, -5);
}

// One row of the merge table: the overwrite argument, both priorities, and the ids and values
// expected in the target. The target starts as 10 = 1.0, 20 = 2.0 and the source holds only 10 =
// 5.0.
struct MergeCase {
  const char* what;
  signed char overwrite;
  unsigned char sourcePriority;
  unsigned char targetPriority;
  std::vector<unsigned int> ids;
  std::vector<double> values;
};

TEST(Preset, MergeOverwritesOnlyWhenAskedOrOutranked) {
  // The first entry is replaced in place only with the overwrite flag or a strictly higher source
  // priority. Otherwise the source entry is appended behind the target's own id 10. Equal
  // priorities (0, 0) do not outrank, while 200 over 100 does, so the priorities compare as
  // unsigned bytes.
  const MergeCase cases[] = {
      {"equal priorities append behind", 0, 0, 0, {10, 20, 10}, {1.0, 2.0, 5.0}},
      {"overwrite flag", 1, 0, 0, {10, 20}, {5.0, 2.0}},
      {"higher source priority", 0, 1, 0, {10, 20}, {5.0, 2.0}},
      {"lower source priority", 0, 1, 2, {10, 20, 10}, {1.0, 2.0, 5.0}},
      {"priorities compare unsigned", 0, 200, 100, {10, 20}, {5.0, 2.0}},
  };
  for (const auto& c : cases) {
    CQuorAudioPreset target = withParams({{10, 1.0}, {20, 2.0}}, c.targetPriority);
    const CQuorAudioPreset source = withParams({{10, 5.0}}, c.sourcePriority);
    target.MergeFromPreset(&source, c.overwrite);
    EXPECT_EQ(target.m_ParamIds, c.ids) << c.what;
    EXPECT_EQ(target.m_ParamValues, c.values) << c.what;
    double value = 0.0;
    int position = -1;
    // In every row the first id 10 stays at position 0, whether it was replaced or an appended
    // copy follows it.
    ASSERT_TRUE(target.GetParameterByQAIndex(10, value, &position)) << c.what;
    EXPECT_EQ(position, 0) << c.what;
  }
}

// Only parameters are merged: the source order 7, 3 is kept, the source chunk and tags are not
// taken, and the target keeps its name and chunk.
TEST(Preset, MergeIntoEmptyPresetKeepsSourceOrderAndLeavesOtherFields) {
  CQuorAudioPreset target;
  target.m_strName = "work";
  target.AddChunk(1, {9});
  CQuorAudioPreset source = withParams({{7, 0.7}, {3, 0.3}});
  source.AddChunk(2, {1, 2});
  source.m_nTags = 0x8000;
  target.MergeFromPreset(&source, 0);
  EXPECT_EQ(target.m_ParamIds, (std::vector<unsigned int>{7, 3}));
  EXPECT_EQ(target.m_ChunkIds, (std::vector<unsigned int>{1}));
  EXPECT_EQ(target.m_strName, "work");
  EXPECT_EQ(target.m_nTags, 0u);
  // Merging a preset into itself with overwrite replaces each entry with its own value, so the
  // count stays at two instead of doubling.
  target.MergeFromPreset(&target, 1);
  EXPECT_EQ(target.m_ParamIds.size(), 2u);
}

// Unlike the lookups, deletion by id removes both entries of id 10, and a second call returns
// false once none is left.
TEST(Preset, DeleteByIdRemovesEveryOccurrence) {
  CQuorAudioPreset preset = withParams({{10, 1.0}, {4, 2.0}, {10, 3.0}});
  EXPECT_TRUE(preset.DeleteParameterByQAIndex(10));
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{4}));
  EXPECT_EQ(preset.m_ParamValues, (std::vector<double>{2.0}));
  EXPECT_FALSE(preset.DeleteParameterByQAIndex(10));
}

// Positions -1 and one past the end are refused without side effects: the deletes return false,
// GetChunkSize returns 0, and GetParameter leaves the output id at 77. A valid position 0 still
// works afterwards.
TEST(Preset, PositionsOutsideTheListsChangeNothing) {
  CQuorAudioPreset preset = withParams({{1, 1.0}, {2, 2.0}});
  preset.AddChunk(0, {1});
  for (int position : {-1, 2, 1000}) {
    EXPECT_FALSE(preset.DeleteParameter(position)) << position;
  }
  EXPECT_FALSE(preset.DeleteChunk(-1));
  EXPECT_FALSE(preset.DeleteChunk(1));
  EXPECT_EQ(preset.GetChunkSize(1), 0);
  EXPECT_EQ(preset.GetChunkSize(-1), 0);
  unsigned int id = 77;
  double value = 7.0;
  EXPECT_FALSE(preset.GetParameter(-1, id, nullptr, value));
  EXPECT_FALSE(preset.GetParameter(2, id, nullptr, value));
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(preset.m_ParamIds.size(), 2u);
  EXPECT_EQ(preset.GetChunkCount(), 1);

  EXPECT_TRUE(preset.DeleteParameter(0));
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{2}));
  EXPECT_TRUE(preset.DeleteChunk(0));
  EXPECT_EQ(preset.GetChunkCount(), 0);
}

// GetChunk overwrites the caller's buffer with the stored bytes, so the four 9s become {1}. It
// names position 0 SEQ and the other positions by index in angle brackets. Out-of-range positions
// leave both outputs as they were.
TEST(Preset, GetChunkNamesAndCopiesTheBlock) {
  CQuorAudioPreset preset;
  preset.AddChunk(5, {1});
  preset.AddChunk(6, {2, 2});
  preset.AddChunk(7, {3, 3, 3});
  preset.AddChunk(6, {4});  // replaces the block of id 6
  struct Case {
    int position;
    const char* name;
    std::vector<unsigned char> data;
  };
  for (const Case& c : {Case{0, "SEQ", {1}}, Case{1, "<Chunk 1>", {4}}, Case{2, "<Chunk 2>", {3, 3, 3}}}) {
    std::string name;
    std::vector<unsigned char> data{9, 9, 9, 9};
    ASSERT_TRUE(preset.GetChunk(c.position, &name, data));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(data, c.data);
  }
  for (int position : {-1, 3}) {
    std::string name = "kept";
    std::vector<unsigned char> data{9};
    EXPECT_FALSE(preset.GetChunk(position, &name, data));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(data, std::vector<unsigned char>{9});
  }
  EXPECT_EQ(preset.FindChunkWithQAIndex(7), 2);
  EXPECT_EQ(preset.FindChunkWithQAIndex(8), -1);
  EXPECT_EQ(preset.GetChunkSize(2), 3);
}

// Values move with their ids, so each pair stays matched after sorting.
TEST(Preset, SortParametersOrdersByIdWithValuesFollowing) {
  CQuorAudioPreset preset = withParams({{5, 0.5}, {1, 0.1}, {3, 0.3}});
  preset.SortParameters();
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{1, 3, 5}));
  EXPECT_EQ(preset.m_ParamValues, (std::vector<double>{0.1, 0.3, 0.5}));
}

// Duplicate ids collapse to their first occurrence, the value a lookup would have returned: id 5
// keeps 0.5, not 9.0, and id 1 keeps 0.1, not 8.0.
TEST(Preset, SortParametersKeepsOneEntryPerIdWithTheValueLookupsSaw) {
  CQuorAudioPreset preset = withParams({{5, 0.5}, {1, 0.1}, {5, 9.0}, {3, 0.3}, {1, 8.0}});
  preset.SortParameters();
  EXPECT_EQ(preset.m_ParamIds, (std::vector<unsigned int>{1, 3, 5}));
  EXPECT_EQ(preset.m_ParamValues, (std::vector<double>{0.1, 0.3, 0.5}));
}

TEST(Preset, EqualityComparesContentOnly) {
  CQuorAudioPreset a = withParams({{1, 0.0}, {2, 2.0}});
  a.AddChunk(0, {1, 2});
  CQuorAudioPreset b = withParams({{1, -0.0}, {2, 2.0}});
  b.AddChunk(0, {1, 2});
  b.m_strName = "other";
  b.m_nOutputMode = 4;
  b.m_nTags = 0x8000;
  b.m_nFlags = 1;
  EXPECT_TRUE(a == b);

  struct Case {
    const char* what;
    CQuorAudioPreset other;
  };
  const Case cases[] = {
      {"order", withParams({{2, 2.0}, {1, 0.0}})},
      {"value", withParams({{1, 0.0}, {2, 2.5}})},
      {"length", withParams({{1, 0.0}})},
  };
  for (auto c : cases) {
    c.other.AddChunk(0, {1, 2});
    EXPECT_TRUE(a != c.other) << c.what;
  }
  CQuorAudioPreset chunk = a;
  chunk.m_Chunks[0][1] = 3;
  EXPECT_TRUE(a != chunk);
  CQuorAudioPreset chunkId = a;
  chunkId.m_ChunkIds[0] = 1;
  EXPECT_TRUE(a != chunkId);

  // Because values compare numerically, NaN is unequal to itself, so a preset holding one is
  // unequal even to its own copy.
  const CQuorAudioPreset withNaN = withParams({{1, std::numeric_limits<double>::quiet_NaN()}});
  const CQuorAudioPreset copy = withNaN;
  EXPECT_FALSE(withNaN == copy);
}

// Clear empties the parameters, the chunks and three of the strings, but keeps m_strSecond, both
// mode coordinates, flags, tags and priority.
TEST(Preset, ClearKeepsCoordinatesAndSecondString) {
  CQuorAudioPreset preset = withParams({{1, 1.0}}, 3);
  preset.AddChunk(0, {1});
  preset.m_strName = "n";
  preset.m_strSpare = "s";
  preset.m_strSourcePath = "p";
  preset.m_strSecond = "second";
  preset.m_nOutputMode = 2;
  preset.m_nSoundMode = 3;
  preset.m_nFlags = 0x8001;
  preset.m_nTags = 0x4000;
  preset.Clear();
  EXPECT_TRUE(preset.IsEmpty());
  EXPECT_TRUE(preset.m_ParamValues.empty());
  EXPECT_TRUE(preset.m_Chunks.empty());
  EXPECT_EQ(preset.m_strName + preset.m_strSpare + preset.m_strSourcePath, "");
  EXPECT_EQ(preset.m_strSecond, "second");
  EXPECT_EQ(preset.m_nOutputMode, 2);
  EXPECT_EQ(preset.m_nSoundMode, 3);
  EXPECT_EQ(preset.m_nFlags, 0x8001);
  EXPECT_EQ(preset.m_nTags, 0x4000u);
  EXPECT_EQ(preset.m_nPriority, 3);
}

// Changing the copy's chunk byte and value leaves the original at 1 and 1.0, so the copy owns its
// vectors. Assigning the copy to itself through an alias must keep its contents, such as the 42,
// intact.
TEST(Preset, CopiesAreDeep) {
  CQuorAudioPreset original = withParams({{1, 1.0}});
  original.AddChunk(0, {1, 2, 3});
  original.m_strSecond = "x";
  CQuorAudioPreset copy(original);
  copy.m_Chunks[0][0] = 42;
  copy.m_ParamValues[0] = 2.0;
  EXPECT_EQ(original.m_Chunks[0][0], 1);
  EXPECT_EQ(original.m_ParamValues[0], 1.0);
  EXPECT_EQ(copy.m_strSecond, "x");
  const CQuorAudioPreset& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.m_Chunks[0][0], 42);
}

}  // namespace
