/*
 * Checks the record-per-value preset file format. A file is the magic and a rest length, then
 * records. Each record has an output-mode byte, a sound-mode byte, a 16-bit id, a 32-bit kind and
 * a body: 8 bytes of double for kind 0, or a 16-bit size and that many bytes for kind 3 (a chunk).
 * The reader puts records into presets by output/sound pair, and whether it fails decides if the
 * set is touched. The writer emits records preset by preset and refuses ids, chunk sizes and chunk
 * positions above 16 bits.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_builder.h"
#include "presets.h"
#include "testsupport.h"

namespace {

using kelto::presets::test::FileBuilder;
using kelto::presets::test::readU32;

FileBuilder datHeader() {
  FileBuilder f;
  f.text("RTMX").u32(0);
  return f;
}

// Every value record is 16 bytes: 1+1+2+4+8.
void valueRecord(FileBuilder& f, unsigned int outputMode, unsigned int soundMode, unsigned int id, double value) {
  f.u8(outputMode).u8(soundMode).u16(id).u32(0).f64(value);
}

// The argument order differs from the binary format: the file name comes before the clear flag.
bool load(CQuorAudioPresetSet& set, const std::vector<unsigned char>& bytes, signed char clear = 1,
          const char* name = nullptr) {
  return set.LoadDatFile(bytes.data(), static_cast<unsigned int>(bytes.size()), name, clear);
}

TEST(DatFile, WriterLaysOutRecordsPresetByPreset) {
  CQuorAudioPresetSet set;
  CQuorAudioPreset preset;
  preset.m_nOutputMode = 2;
  preset.m_nSoundMode = 1;
  preset.AddParameter(2040, 1.0);
  preset.AddChunk(9, {0xAA, 0xBB});
  preset.AddChunk(10, {});
  preset.AddChunk(11, {0xCC});
  set.AddPreset(&preset);

  FileBuilder expected = datHeader();
  valueRecord(expected, 2, 1, 2040, 1.0);
  // The 16-bit field of a chunk record holds the chunk's position in the preset, not its id: chunk
  // 9 goes out as 0.
  expected.u8(2).u8(1).u16(0).u32(3).u16(2).u8(0xAA).u8(0xBB);  // chunks go by position
  // Chunk 11 keeps its position 2 even though position 1 was skipped.
  expected.u8(2).u8(1).u16(2).u32(3).u16(1).u8(0xCC);           // the empty chunk is left out
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(set.GetDatFormatted(bytes));
  EXPECT_EQ(bytes, expected.withRestLength());
  // CalcDatFileSize must predict the formatted length exactly.
  EXPECT_EQ(set.CalcDatFileSize(), bytes.size());
}

TEST(DatFile, EmptySetIsEightBytesAndReadsAsNoPreset) {
  const CQuorAudioPresetSet empty;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(empty.GetDatFormatted(bytes));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{'R', 'T', 'M', 'X', 0, 0, 0, 0}));
  CQuorAudioPresetSet set;
  // A file with no records is not refused as corrupt but as having produced no preset.
  EXPECT_FALSE(load(set, bytes));
  EXPECT_EQ(set.m_strError, "No preset has been found");
  const std::vector<unsigned char> magicOnly{'R', 'T', 'M', 'X'};
  // Four bytes of magic with no rest length still give "No preset"; three bytes (the second case
  // below) are corrupt.
  EXPECT_FALSE(load(set, magicOnly));
  EXPECT_EQ(set.m_strError, "No preset has been found");
}

TEST(DatFile, RefusedBuffersLeaveTheSetUntouched) {
  FileBuilder valid = datHeader();
  valueRecord(valid, 0, 0, 1, 1.0);
  FileBuilder badMagicFile;
  badMagicFile.text("RTMY").u32(0);
  valueRecord(badMagicFile, 0, 0, 1, 1.0);
  const std::vector<unsigned char> badMagic = badMagicFile.withRestLength();
  std::vector<unsigned char> restTooLong = valid.withRestLength();
  // The rest length now claims 17 while only 16 bytes follow the header.
  valid.patchU32(4, 17);
  restTooLong = valid.bytes;
  const std::vector<std::vector<unsigned char>> cases = {
      {}, {'R', 'T', 'M'}, badMagic, restTooLong, {'B', 'P', 'A', 'M', 0, 0, 0, 0},
  };
  for (const auto& bytes : cases) {
    CQuorAudioPresetSet set;
    set.m_strName = "kept";
    CQuorAudioPreset held;
    held.AddParameter(5, 5.0);
    set.AddPreset(&held);
    EXPECT_FALSE(load(set, bytes, 1));
    EXPECT_EQ(set.m_strError, "File is corrupted");
    // Even with clear set to 1 the set is untouched, so the buffer checks run before anything is
    // cleared.
    EXPECT_EQ(set.m_strName, "kept");
    EXPECT_EQ(set.GetPresetCount(), 1);
  }
  CQuorAudioPresetSet set;
  EXPECT_FALSE(set.LoadDatFile(nullptr, 16, nullptr, 1));
  EXPECT_EQ(set.m_strError, "File is corrupted");
}

TEST(DatFile, CutRecordIsCorruptAndKeepsEarlierRecords) {
  FileBuilder f = datHeader();
  valueRecord(f, 0, 1, 10, 1.0);
  valueRecord(f, 3, 4, 11, 2.0);
  valueRecord(f, 0, 1, 12, 3.0);
  std::vector<unsigned char> bytes = f.withRestLength();
  bytes.resize(bytes.size() - 4);  // the last record ends after 12 of its 16 bytes
  // Three records make 48 bytes; after removing 4, the rest length is 44, small enough that one
  // byte patches it.
  bytes[4] = static_cast<unsigned char>(bytes.size() - 8);
  CQuorAudioPresetSet set;
  EXPECT_FALSE(load(set, bytes));
  EXPECT_EQ(set.m_strError, "File is corrupted");
  // Presets are made in the order their pairs first appear, (0, 1) then (3, 4); the third record,
  // for (0, 1), is cut, so id 12 never arrives.
  ASSERT_EQ(set.GetPresetCount(), 2);
  EXPECT_EQ(set.GetPreset(0)->m_ParamIds, std::vector<unsigned int>{10});
  EXPECT_EQ(set.GetPreset(1)->m_ParamIds, std::vector<unsigned int>{11});
}

TEST(DatFile, OtherKindsAreSkippedAndEmptyChunksKept) {
  FileBuilder f = datHeader();
  // Only the 8-byte record head is consumed for kind 5.
  f.u8(1).u8(1).u16(99).u32(5);  // a record of kind 5 has no body
  valueRecord(f, 1, 1, 7, 0.5);
  f.u8(1).u8(1).u16(4).u32(3).u16(0);  // a chunk of no bytes
  CQuorAudioPresetSet set;
  ASSERT_TRUE(load(set, f.withRestLength()));
  ASSERT_EQ(set.GetPresetCount(), 1);
  const CQuorAudioPreset* preset = set.GetPreset(0);
  EXPECT_EQ(preset->m_ParamIds, std::vector<unsigned int>{7});
  // The chunk's id is the 16-bit field of its record, so here the reader's chunk id is 4.
  EXPECT_EQ(preset->m_ChunkIds, std::vector<unsigned int>{4});
  EXPECT_EQ(preset->GetChunkSize(0), 0);

  // The writer never writes an empty chunk.
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(set.GetDatFormatted(bytes));
  // 8 bytes of header plus the 16-byte value record; the empty chunk adds nothing.
  EXPECT_EQ(bytes.size(), 8u + 16u);
}

TEST(DatFile, RecordsGoToTheFirstPresetOfTheirPair) {
  CQuorAudioPresetSet set;
  for (unsigned int tags : {0u, 0x8000u}) {
    CQuorAudioPreset preset;
    preset.m_nOutputMode = 1;
    preset.m_nSoundMode = 2;
    preset.m_nTags = tags;
    // Id 1 goes to the base preset and id 2 to the tagged preset of the same pair.
    preset.AddParameter(tags == 0 ? 1u : 2u, 1.0);
    set.AddPreset(&preset);
  }
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(set.GetDatFormatted(bytes));
  CQuorAudioPresetSet read;
  ASSERT_TRUE(load(read, bytes, 1, "C:\\Presets\\Jk.dat"));
  ASSERT_EQ(read.GetPresetCount(), 1);
  // The reader merges both presets of pair (1, 2) into one; the 0x8000 tag does not travel in this
  // format.
  EXPECT_EQ(read.GetPreset(0)->m_ParamIds, (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(read.GetPreset(0)->m_nTags, 0u);
  // The name is the last path part without its extension, and the full path is kept as the source.
  EXPECT_EQ(read.GetPreset(0)->m_strName, "Jk");
  EXPECT_EQ(read.GetPreset(0)->m_strSourcePath, "C:\\Presets\\Jk.dat");

  // Without clearing, records join an existing preset of the pair whatever its mask.
  CQuorAudioPresetSet target;
  CQuorAudioPreset sub;
  sub.m_nOutputMode = 1;
  sub.m_nSoundMode = 2;
  sub.m_nTags = 0x4000;
  sub.AddParameter(9, 9.0);
  target.AddPreset(&sub);
  ASSERT_TRUE(load(target, bytes, 0));
  ASSERT_EQ(target.GetPresetCount(), 1);
  // The new ids are appended after the existing 9 of the 0x4000 sub-preset.
  EXPECT_EQ(target.GetPreset(0)->m_ParamIds, (std::vector<unsigned int>{9, 1, 2}));
}

TEST(DatFile, ModesTravelAsTheirLowByte) {
  CQuorAudioPresetSet set;
  CQuorAudioPreset preset;
  preset.AddParameter(1, 1.0);  // output and sound mode stay -1
  set.AddPreset(&preset);
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(set.GetDatFormatted(bytes));
  // -1 goes out as its low byte, 0xFF.
  EXPECT_EQ(bytes[8], 0xFF);
  EXPECT_EQ(bytes[9], 0xFF);
  CQuorAudioPresetSet read;
  ASSERT_TRUE(load(read, bytes));
  // The byte is read back unsigned, 255, so -1 does not survive a round trip.
  EXPECT_EQ(read.GetPreset(0)->m_nOutputMode, 255);
  EXPECT_EQ(read.GetPreset(0)->m_nSoundMode, 255);
}

TEST(DatFile, ReadingNothingIntoAFilledSetSucceeds) {
  CQuorAudioPresetSet set;
  CQuorAudioPreset preset;
  preset.AddParameter(1, 1.0);
  set.AddPreset(&preset);
  const std::vector<unsigned char> bytes{'R', 'T', 'M', 'X', 0, 0, 0, 0};
  // The empty-set case above fails, but this read succeeds because the set already holds a preset.
  EXPECT_TRUE(load(set, bytes, 0));
  EXPECT_EQ(set.GetPresetCount(), 1);
}

TEST(DatFile, WriterRefusesWhatTheFieldsCannotHold) {
  struct Case {
    const char* what;
    unsigned int id;
    std::size_t chunkBytes;
    std::size_t chunkCount;
    bool fits;
  };
  const Case cases[] = {
      {"largest id", 65535, 1, 1, true},
      {"id above 16 bits", 65536, 1, 1, false},
      {"largest chunk", 1, 65535, 1, true},
      {"chunk above 16 bits", 1, 65536, 1, false},
      {"chunk position above 16 bits", 1, 1, 65537, false},
  };
  for (const auto& c : cases) {
    CQuorAudioPresetSet set;
    CQuorAudioPreset preset;
    preset.m_nOutputMode = 0;
    preset.m_nSoundMode = 0;
    preset.AddParameter(c.id, 1.0);
    for (std::size_t i = 0; i < c.chunkCount; ++i) {
      // Ids equal to positions, so that after the reader turns positions back into ids the round
      // trip compares equal.
      preset.m_ChunkIds.push_back(static_cast<unsigned int>(i));
      preset.m_Chunks.emplace_back(c.chunkBytes, 0x5A);
    }
    set.AddPreset(&preset);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(set.GetDatFormatted(bytes), c.fits) << c.what;
    if (!c.fits) continue;
    CQuorAudioPresetSet read;
    ASSERT_TRUE(load(read, bytes)) << c.what;
    EXPECT_TRUE(read == set) << c.what;
  }
}

TEST(DatFile, SaveWritesTheFormattedBytes) {
  kelto::test::TempDir dir;
  CQuorAudioPresetSet set;
  CQuorAudioPreset preset;
  preset.m_nOutputMode = 0;
  preset.m_nSoundMode = 0;
  preset.AddParameter(3, 0.3);
  set.AddPreset(&preset);
  const std::string path = dir.path() + "/out.dat";
  // The old content is longer than the new file; matching bytes below show the file is replaced,
  // not overwritten in place.
  std::ofstream(path) << "old content that is longer than the new file ..........";
  ASSERT_TRUE(set.SaveDatFile(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> expected;
  ASSERT_TRUE(set.GetDatFormatted(expected));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(readU32(written, 4), written.size() - 8);

  EXPECT_FALSE(set.SaveDatFile(nullptr));
  EXPECT_FALSE(set.SaveDatFile(""));
  EXPECT_FALSE(set.SaveDatFile((dir.path() + "/missing/out.dat").c_str()));
}

}  // namespace
