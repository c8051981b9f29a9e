/*
 * Builds reproducible random preset sets and checks that each one survives a write, a read and a
 * second write unchanged, once in the DAT format and once in binary format 2. randomSet draws
 * every field from one std::mt19937, so the seed alone fixes the set, and the test parameter
 * supplies that seed. Each test first compares the written byte count with the size the set
 * predicts. It then loads the bytes into a fresh set, compares that set with the original, and
 * requires the rewritten bytes to equal the first ones.
 */
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"

namespace {

// Length is uniform over 0..maxLength inclusive and each byte over 0..255, so empty strings and
// strings holding NUL bytes both go through the round trips.
std::string randomText(std::mt19937& rng, std::size_t maxLength) {
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text(length(rng), '\0');
  for (char& c : text) c = static_cast<char>(byte(rng));
  return text;
}

double randomValue(std::mt19937& rng) {
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  return value(rng);
}

// A set the RTMX format carries whole: one preset per (output mode, sound
// mode) pair, tag mask 0, chunk ids equal to their positions.
CQuorAudioPresetSet randomSet(std::mt19937& rng, bool onePresetPerPair) {
  // Modes span 0..255; binary format 2 reads them back as signed bytes, which is why that test
  // compares against an int8_t cast.
  std::uniform_int_distribution<int> mode(0, 255);
  std::uniform_int_distribution<unsigned int> id(0, 65535);
  // One draw of 0..40 serves three counts: output-mode table entries as count % 8 (0..7), preset
  // attempts as 1 + count % 12 (1..12), and parameters per preset taken directly (0..40).
  std::uniform_int_distribution<int> count(0, 40);
  std::uniform_int_distribution<int> chunkCount(0, 4);
  // Chunks hold 1..100 bytes, never zero.
  std::uniform_int_distribution<std::size_t> chunkBytes(1, 100);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<unsigned int> tags(0, 0xFFFFFFFFu);

  CQuorAudioPresetSet set;
  set.m_strName = randomText(rng, 255);
  set.m_nProductType = tags(rng);
  set.m_nHeaderByte = static_cast<unsigned char>(byte(rng));
  set.SetProductVersion(static_cast<unsigned char>(byte(rng)), static_cast<unsigned char>(byte(rng)),
                        static_cast<unsigned char>(byte(rng)));
  set.m_nHeaderWord = static_cast<unsigned short>(id(rng));
  // Example: a draw of 19 gives 19 % 8 = 3 table entries; ids and names are pushed together so
  // both lists keep the same length.
  for (int i = count(rng) % 8; i > 0; --i) {
    set.m_OutputModeIds.push_back(static_cast<unsigned char>(byte(rng)));
    set.m_OutputModeNames.push_back(randomText(rng, 40));
  }

  std::set<std::pair<int, int>> pairs;
  for (int p = 1 + count(rng) % 12; p > 0; --p) {
    CQuorAudioPreset preset;
    preset.m_nOutputMode = mode(rng);
    preset.m_nSoundMode = mode(rng);
    // With onePresetPerPair a repeated (output, sound) pair skips the attempt, so the DAT set can
    // end up with fewer presets than attempts.
    if (onePresetPerPair && !pairs.insert({preset.m_nOutputMode, preset.m_nSoundMode}).second) continue;
    // Only the binary-2 set gets random tags, flags, priority and both names; the DAT set leaves
    // them as a default-constructed preset has them.
    if (!onePresetPerPair) {
      preset.m_nTags = tags(rng);
      preset.m_nFlags = static_cast<unsigned short>(id(rng));
      preset.m_nPriority = static_cast<unsigned char>(byte(rng));
      preset.m_strName = randomText(rng, 255);
      preset.m_strSecond = randomText(rng, 20);
    }
    for (int i = count(rng); i > 0; --i) {
      preset.m_ParamIds.push_back(id(rng));  // repeated ids travel as they stand
      preset.m_ParamValues.push_back(randomValue(rng));
    }
    for (int c = chunkCount(rng); c > 0; --c) {
      std::vector<unsigned char> chunk(chunkBytes(rng));
      for (auto& b : chunk) b = static_cast<unsigned char>(byte(rng));
      // The id is the chunk's index before the push: 0 for the first chunk, 1 for the second.
      preset.m_ChunkIds.push_back(static_cast<unsigned int>(preset.m_Chunks.size()));
      preset.m_Chunks.push_back(std::move(chunk));
    }
    // A preset that drew nothing gets one random parameter before it goes into the set.
    if (preset.IsEmpty()) preset.AddParameter(id(rng), randomValue(rng));
    set.AddPreset(&preset);
  }
  return set;
}

class RoundTrip : public testing::TestWithParam<std::uint32_t> {};

TEST_P(RoundTrip, DatFileGivesAnEqualSetAndTheSameBytes) {
  // Seeding from the parameter lets a failing case be rerun from its seed alone.
  std::mt19937 rng(GetParam());
  const CQuorAudioPresetSet original = randomSet(rng, true);
  std::vector<unsigned char> first;
  ASSERT_TRUE(original.GetDatFormatted(first));
  EXPECT_EQ(first.size(), original.CalcDatFileSize());

  CQuorAudioPresetSet read;
  // Streaming m_strError puts the loader's message into the failure output.
  ASSERT_TRUE(read.LoadDatFile(first.data(), static_cast<unsigned int>(first.size()), nullptr, 1))
      << read.m_strError;
  ASSERT_TRUE(read == original);
  // Modes are also compared by index, so the loaded set must keep the presets in their original
  // order.
  for (int i = 0; i < original.GetPresetCount(); ++i) {
    EXPECT_EQ(read.GetPreset(i)->m_nOutputMode, original.GetPreset(i)->m_nOutputMode);
    EXPECT_EQ(read.GetPreset(i)->m_nSoundMode, original.GetPreset(i)->m_nSoundMode);
  }
  std::vector<unsigned char> second;
  ASSERT_TRUE(read.GetDatFormatted(second));
  EXPECT_EQ(second, first);
}

TEST_P(RoundTrip, BinaryFile2GivesAnEqualSetAndTheSameBytes) {
  std::mt19937 rng(GetParam());
  const CQuorAudioPresetSet original = randomSet(rng, false);
  std::vector<unsigned char> first;
  ASSERT_TRUE(original.GetBinaryFormatted2(first));
  EXPECT_EQ(first.size(), original.CalcBinaryFile2Size());

  CQuorAudioPresetSet read;
  ASSERT_TRUE(read.LoadBinaryFormat2File(first.data(), static_cast<unsigned int>(first.size()), 1))
      << read.m_strError;
  ASSERT_TRUE(read == original);
  EXPECT_EQ(read.m_strName, original.m_strName);
  EXPECT_EQ(read.m_nProductType, original.m_nProductType);
  EXPECT_EQ(read.m_nHeaderByte, original.m_nHeaderByte);
  EXPECT_EQ(read.m_nVersionMajor, original.m_nVersionMajor);
  EXPECT_EQ(read.m_nVersionMinor, original.m_nVersionMinor);
  EXPECT_EQ(read.m_nVersionSubminor, original.m_nVersionSubminor);
  EXPECT_EQ(read.m_nHeaderWord, original.m_nHeaderWord);
  EXPECT_EQ(read.m_OutputModeIds, original.m_OutputModeIds);
  EXPECT_EQ(read.m_OutputModeNames, original.m_OutputModeNames);
  for (int i = 0; i < original.GetPresetCount(); ++i) {
    const CQuorAudioPreset* a = original.GetPreset(i);
    const CQuorAudioPreset* b = read.GetPreset(i);
    // Modes are signed bytes in this format.
    EXPECT_EQ(b->m_nOutputMode, static_cast<std::int8_t>(a->m_nOutputMode));
    // Example: an original sound mode of 200 must read back as -56.
    EXPECT_EQ(b->m_nSoundMode, static_cast<std::int8_t>(a->m_nSoundMode));
    EXPECT_EQ(b->m_nTags, a->m_nTags);
    EXPECT_EQ(b->m_nFlags, a->m_nFlags);
    EXPECT_EQ(b->m_nPriority, a->m_nPriority);
    EXPECT_EQ(b->m_strName, a->m_strName);
    EXPECT_EQ(b->m_strSecond, a->m_strSecond);
  }
  std::vector<unsigned char> second;
  ASSERT_TRUE(read.GetBinaryFormatted2(second));
  EXPECT_EQ(second, first);
}

// The range is half-open: seeds 1 through 40, each run in both tests.
INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, testing::Range<std::uint32_t>(1, 41));

}  // namespace
