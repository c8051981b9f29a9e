/*
 * Checks the binary preset file format on both sides: FileBuilder writes files field by field, and
 * CQuorAudioPresetSet must read each field back from them. A file is the magic and a rest length,
 * then records. Each record is a 32-bit length, counted without the length field itself, followed
 * by a tag byte: 1 header, 2 output-mode names, 3 set name, 4 presets. The tests also cover
 * refused and cut input, reading without clearing, the writer's field limits, the counted-string
 * helper and saving to disk.
 */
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

// clear defaults to 1, so a load replaces the set's contents; ReadingWithoutClearingAppends passes
// 0 to append instead.
bool load(CQuorAudioPresetSet& set, const std::vector<unsigned char>& bytes, signed char clear = 1) {
  return set.LoadBinaryFormat2File(bytes.data(), static_cast<unsigned int>(bytes.size()), clear);
}

// A file by hand: header, names and set-name records, then whatever the caller adds.
FileBuilder bpamStart() {
  FileBuilder f;
  // The rest length starts as 0 and is filled in by withRestLength once every record has been
  // added.
  f.text("BPAM").u32(0);
  // Header record of 21 bytes: tag 1, product type 8, header byte 7, version 5.1.2, a 32-bit word
  // and two zero words (1+4+1+1+1+1+4+4+4 = 21). HandWrittenFileReadsEveryField shows that only
  // the low 16 bits of the word, 0x1234, are kept.
  f.u32(21).u8(1).u32(8).u8(7).u8(5).u8(1).u8(2).u32(0xABCD1234).u32(0).u32(0);
  // Names record: tag 2, a count of 1, output-mode id 4 and the counted name "Phones"; 1+1+1+1+6 =
  // 10 bytes after the length field.
  f.u32(1 + 1 + 1 + 1 + 6).u8(2).u8(1).u8(4).counted("Phones");
  f.u32(1 + 1 + 4).u8(3).counted("Demo");
  return f;
}

// A presets record holding one preset with the given parameter entries.
struct Entry {
  unsigned int id;
  unsigned int kind;
  std::vector<unsigned char> data;
  // Written apart from the data so a test can give a size that disagrees with the bytes that
  // actually follow.
  unsigned int sizeField;
};
void presetsRecord(FileBuilder& f, unsigned int outputMode, const std::vector<Entry>& entries) {
  // Remembers where the record length goes; it can only be patched at the end, once every entry
  // has been written.
  const std::size_t lengthAt = f.bytes.size();
  f.u32(0).u8(4).u16(1);
  // Preset fields that HandWrittenFileReadsEveryField reads back: output mode, sound mode 2, tags
  // 0x8000, entry count, priority 3, flags 1, name "P" and second string "S".
  f.u16(0).u8(outputMode).u8(2).u32(0x8000).u16(entries.size()).u8(3).u8(0).u16(1).counted("P").counted("S");
  for (const auto& e : entries) {
    f.u16(e.id).u8(e.kind).u16(e.sizeField);
    for (unsigned char b : e.data) f.u8(b);
  }
  // Counts the bytes after the length field, so the 4 bytes of the field itself are left out.
  f.patchU32(lengthAt, static_cast<std::uint32_t>(f.bytes.size() - lengthAt - 4));
}

// The double's bit pattern as 8 little-endian bytes, the same form the reader expects for a value
// entry.
std::vector<unsigned char> doubleBytes(double v) {
  FileBuilder f;
  f.f64(v);
  return f.bytes;
}

TEST(BpamFile, EmptySetIs52BytesInFourRecords) {
  const CQuorAudioPresetSet empty;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(empty.GetBinaryFormatted2(bytes));
  // 8 bytes of magic and rest length, plus (4+21) header, (4+2) names, (4+2) set name and (4+3)
  // presets = 52.
  ASSERT_EQ(bytes.size(), 52u);
  EXPECT_EQ(empty.CalcBinaryFile2Size(), 52u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "BPAM");
  // The rest length is 52 - 8 = 44.
  EXPECT_EQ(readU32(bytes, 4), 44u);
  EXPECT_EQ(readU32(bytes, 8), 21u);  // header record
  EXPECT_EQ(bytes[12], 1);
  EXPECT_EQ(readU32(bytes, 33), 2u);  // names record: tag and a count of 0
  EXPECT_EQ(bytes[37], 2);
  EXPECT_EQ(bytes[38], 0);
  EXPECT_EQ(readU32(bytes, 39), 2u);  // set-name record: tag and an empty string
  EXPECT_EQ(bytes[43], 3);
  EXPECT_EQ(bytes[44], 0);
  EXPECT_EQ(readU32(bytes, 45), 3u);  // presets record: tag and a count of 0
  EXPECT_EQ(bytes[49], 4);

  CQuorAudioPresetSet read;
  read.m_strName = "replaced";
  // The empty file still carries a set-name record, and its empty string replaces "replaced".
  EXPECT_TRUE(load(read, bytes));
  EXPECT_EQ(read.GetPresetCount(), 0);
  EXPECT_EQ(read.m_strName, "");
}

TEST(BpamFile, HandWrittenFileReadsEveryField) {
  FileBuilder f = bpamStart();
  presetsRecord(f, 0xFF, {{10, 0, doubleBytes(2.5), 8}, {1, 3, {1, 2, 3}, 3}});
  CQuorAudioPresetSet set;
  ASSERT_TRUE(load(set, f.withRestLength())) << set.m_strError;
  EXPECT_EQ(set.m_nProductType, 8u);
  EXPECT_EQ(set.m_nHeaderByte, 7);
  EXPECT_EQ(set.m_nVersionMajor, 5);
  EXPECT_EQ(set.m_nVersionMinor, 1);
  EXPECT_EQ(set.m_nVersionSubminor, 2);
  // Only the low half of 0xABCD1234 survives the read.
  EXPECT_EQ(set.m_nHeaderWord, 0x1234);
  EXPECT_EQ(set.m_OutputModeIds, std::vector<unsigned char>{4});
  EXPECT_EQ(set.m_OutputModeNames, std::vector<std::string>{"Phones"});
  EXPECT_EQ(set.m_strName, "Demo");
  ASSERT_EQ(set.GetPresetCount(), 1);
  const CQuorAudioPreset* p = set.GetPreset(0);
  // An output-mode byte of 0xFF reads as -1 in this format; DatFile.ModesTravelAsTheirLowByte
  // shows the other format reads 255.
  EXPECT_EQ(p->m_nOutputMode, -1);
  EXPECT_EQ(p->m_nSoundMode, 2);
  EXPECT_EQ(p->m_nTags, 0x8000u);
  EXPECT_EQ(p->m_nPriority, 3);
  EXPECT_EQ(p->m_nFlags, 1);
  EXPECT_EQ(p->m_strName, "P");
  EXPECT_EQ(p->m_strSecond, "S");
  // Kind 0 entries land in the parameter lists and kind 3 entries in the chunk lists.
  EXPECT_EQ(p->m_ParamIds, std::vector<unsigned int>{10});
  EXPECT_EQ(p->m_ParamValues, std::vector<double>{2.5});
  EXPECT_EQ(p->m_ChunkIds, std::vector<unsigned int>{1});
  EXPECT_EQ(p->m_Chunks, (std::vector<std::vector<unsigned char>>{{1, 2, 3}}));
}

TEST(BpamFile, EntrySizesFollowTheKind) {
  std::vector<unsigned char> valueThenMore = doubleBytes(-4.0);
  FileBuilder f = bpamStart();
  presetsRecord(f, 0,
                {{1, 0, valueThenMore, 4},     // a value always takes 8 bytes
                 {2, 5, {9, 9, 9}, 3},         // other kinds skip their size
                 {3, 3, {}, 0},                // an empty chunk
                 {4, 0, doubleBytes(1.0), 8}});
  CQuorAudioPresetSet set;
  ASSERT_TRUE(load(set, f.withRestLength())) << set.m_strError;
  const CQuorAudioPreset* p = set.GetPreset(0);
  // The kind 5 entry is skipped by its size of 3 and shows up in neither list, though the entry
  // count still includes it.
  EXPECT_EQ(p->m_ParamIds, (std::vector<unsigned int>{1, 4}));
  EXPECT_EQ(p->m_ParamValues, (std::vector<double>{-4.0, 1.0}));
  EXPECT_EQ(p->m_ChunkIds, std::vector<unsigned int>{3});
  // A kind 3 entry of size 0 is still stored, as a chunk of no bytes.
  EXPECT_EQ(p->GetChunkSize(0), 0);
}

TEST(BpamFile, UnknownRecordsAreSkippedByLength) {
  FileBuilder f = bpamStart();
  // Record length 10 covers the unknown tag 7 plus nine filler bytes, so the reader steps over all
  // of them to reach the presets record.
  f.u32(10).u8(7);
  for (int i = 0; i < 9; ++i) f.u8(0xEE);
  presetsRecord(f, 1, {{5, 0, doubleBytes(5.0), 8}});
  CQuorAudioPresetSet set;
  ASSERT_TRUE(load(set, f.withRestLength())) << set.m_strError;
  ASSERT_EQ(set.GetPresetCount(), 1);
  EXPECT_EQ(set.GetPreset(0)->m_ParamIds, std::vector<unsigned int>{5});
}

TEST(BpamFile, RefusedHeadersAreCorrupt) {
  FileBuilder restTooLong = bpamStart();
  std::vector<unsigned char> tooLong = restTooLong.withRestLength();
  // The rest length now claims one byte more than the buffer holds.
  tooLong[4] = static_cast<unsigned char>(tooLong[4] + 1);
  const std::vector<std::vector<unsigned char>> cases = {
      {}, {'B', 'P', 'A'}, {'R', 'T', 'M', 'X', 0, 0, 0, 0}, {'B', 'P', 'A', 'X', 0, 0, 0, 0}, tooLong,
  };
  for (const auto& bytes : cases) {
    CQuorAudioPresetSet set;
    EXPECT_FALSE(load(set, bytes));
    EXPECT_EQ(set.m_strError, "File is corrupted");
  }
  const std::vector<unsigned char> headerOnly{'B', 'P', 'A', 'M', 0, 0, 0, 0};
  CQuorAudioPresetSet set;
  // A header with a rest length of 0 and no records is a valid file with no presets.
  EXPECT_TRUE(load(set, headerOnly));
  EXPECT_EQ(set.GetPresetCount(), 0);
}

TEST(BpamFile, CutFilesAreCorruptAndKeepWhatCameBefore) {
  FileBuilder f = bpamStart();
  presetsRecord(f, 1, {{5, 0, doubleBytes(5.0), 8}});
  const std::size_t secondRecord = f.bytes.size();
  presetsRecord(f, 2, {{6, 0, doubleBytes(6.0), 8}, {7, 0, doubleBytes(7.0), 8}});
  const std::vector<unsigned char> whole = f.withRestLength();

  // The second presets record is cut inside its last value; its length field
  // still fits inside the buffer because it is patched to the cut size.
  std::vector<unsigned char> cut(whole.begin(), whole.end() - 3);
  FileBuilder patched;
  patched.bytes = cut;
  patched.patchU32(secondRecord, static_cast<std::uint32_t>(cut.size() - secondRecord - 4));
  cut = patched.withRestLength();

  // A record length beyond the buffer is refused before the record is read.
  std::vector<unsigned char> claimsTooMuch(whole.begin(), whole.end() - 3);
  FileBuilder claims;
  claims.bytes = claimsTooMuch;
  // Only the rest length is corrected; the second record's length still counts the 3 removed
  // bytes.
  claimsTooMuch = claims.withRestLength();

  for (const auto& bytes : {cut, claimsTooMuch}) {
    CQuorAudioPresetSet set;
    EXPECT_FALSE(load(set, bytes));
    EXPECT_EQ(set.m_strError, "File is corrupted");
    // A failed read leaves everything read before the failure in place: the set name and the first
    // record's preset.
    EXPECT_EQ(set.m_strName, "Demo");
    ASSERT_EQ(set.GetPresetCount(), 1);
    EXPECT_EQ(set.GetPreset(0)->m_ParamIds, std::vector<unsigned int>{5});
  }

  // A few stray bytes after the last record are a cut record too.
  std::vector<unsigned char> trailing = whole;
  // Two bytes are fewer than the 4 a record length needs.
  trailing.push_back(0);
  trailing.push_back(0);
  FileBuilder t;
  t.bytes = trailing;
  CQuorAudioPresetSet set;
  EXPECT_FALSE(load(set, t.withRestLength()));
  // Both complete presets records were read before the stray bytes were found, so the failed read
  // still leaves 2 presets.
  EXPECT_EQ(set.GetPresetCount(), 2);
}

TEST(BpamFile, ReadingWithoutClearingAppends) {
  FileBuilder f = bpamStart();
  presetsRecord(f, 1, {{5, 0, doubleBytes(5.0), 8}});
  const std::vector<unsigned char> bytes = f.withRestLength();
  CQuorAudioPresetSet set;
  ASSERT_TRUE(load(set, bytes));
  ASSERT_TRUE(load(set, bytes, 0));
  EXPECT_EQ(set.GetPresetCount(), 2);
  // Appending also repeats the output-mode names, so the list holds "Phones" twice.
  EXPECT_EQ(set.m_OutputModeNames, (std::vector<std::string>{"Phones", "Phones"}));
  ASSERT_TRUE(load(set, bytes, 1));
  // Reading with clear set to 1 again drops the two appended presets and leaves one.
  EXPECT_EQ(set.GetPresetCount(), 1);
}

TEST(BpamFile, WriterRefusesWhatTheFieldsCannotHold) {
  struct Case {
    const char* what;
    void (*change)(CQuorAudioPresetSet&);
  };
  // Each case breaks exactly one limit: counted strings up to 255 bytes, at most 255 output-mode
  // names matching ids one to one, ids and chunk sizes within 16 bits, no empty chunk, and
  // parameter ids and values of equal length.
  const Case cases[] = {
      {"set name of 256 bytes", [](CQuorAudioPresetSet& s) { s.m_strName.assign(256, 'n'); }},
      {"preset name of 256 bytes", [](CQuorAudioPresetSet& s) { s.GetPreset(0)->m_strName.assign(256, 'n'); }},
      {"second string of 256 bytes", [](CQuorAudioPresetSet& s) { s.GetPreset(0)->m_strSecond.assign(256, 'n'); }},
      {"256 output-mode names",
       [](CQuorAudioPresetSet& s) {
         s.m_OutputModeNames.assign(256, "o");
         s.m_OutputModeIds.assign(256, 0);
       }},
      {"names without ids", [](CQuorAudioPresetSet& s) { s.m_OutputModeNames.push_back("o"); }},
      {"id above 16 bits", [](CQuorAudioPresetSet& s) { s.GetPreset(0)->AddParameter(65536, 0.0); }},
      {"empty chunk", [](CQuorAudioPresetSet& s) { s.GetPreset(0)->AddChunk(1, {}); }},
      {"chunk above 16 bits",
       [](CQuorAudioPresetSet& s) { s.GetPreset(0)->AddChunk(1, std::vector<unsigned char>(65536, 1)); }},
      {"entry above 16 bits",
       [](CQuorAudioPresetSet& s) {
         for (unsigned int id = 0; id < 6000; ++id) s.GetPreset(0)->m_ParamIds.push_back(id);
         s.GetPreset(0)->m_ParamValues.resize(s.GetPreset(0)->m_ParamIds.size());
       }},
      {"parallel lists differ", [](CQuorAudioPresetSet& s) { s.GetPreset(0)->m_ParamValues.pop_back(); }},
  };
  for (const auto& c : cases) {
    CQuorAudioPresetSet set;
    CQuorAudioPreset preset;
    preset.AddParameter(1, 1.0);
    set.AddPreset(&preset);
    std::vector<unsigned char> bytes;
    // The unchanged set must write first, so any refusal afterwards comes from the change alone.
    ASSERT_TRUE(set.GetBinaryFormatted2(bytes)) << c.what;
    c.change(set);
    EXPECT_FALSE(set.GetBinaryFormatted2(bytes)) << c.what;
  }

  CQuorAudioPresetSet many;
  CQuorAudioPreset tiny;
  for (int i = 0; i < 65536; ++i) many.AddPreset(&tiny);
  std::vector<unsigned char> bytes;
  // 65536 presets do not fit the 16-bit preset count; one fewer, 65535, does.
  EXPECT_FALSE(many.GetBinaryFormatted2(bytes));
  many.DeletePreset(0);
  EXPECT_TRUE(many.GetBinaryFormatted2(bytes));
}

TEST(BpamFile, WriteSerialWritesACountedString) {
  std::vector<unsigned char> buffer(5, 0xEE);
  unsigned char* cursor = buffer.data();
  const unsigned char* end = buffer.data() + buffer.size();
  ASSERT_TRUE(WriteSerial(cursor, end, "abc"));
  EXPECT_EQ(cursor, buffer.data() + 4);
  EXPECT_EQ(buffer, (std::vector<unsigned char>{3, 'a', 'b', 'c', 0xEE}));
  // The cursor sits 1 byte before end, and "x" needs 2, so nothing is written and the cursor stays
  // where it was.
  EXPECT_FALSE(WriteSerial(cursor, end, "x"));
  EXPECT_EQ(cursor, buffer.data() + 4);
  // An empty string takes only its length byte, which fills the last free byte.
  EXPECT_TRUE(WriteSerial(cursor, end, ""));
  EXPECT_EQ(buffer[4], 0);
  std::vector<unsigned char> big(300);
  unsigned char* at = big.data();
  // 256 cannot fit the length byte, so this is refused even though the buffer has room, and the
  // cursor does not move.
  EXPECT_FALSE(WriteSerial(at, big.data() + big.size(), std::string(256, 'x')));
  EXPECT_EQ(at, big.data());
}

TEST(BpamFile, SaveWritesTheFormattedBytes) {
  kelto::test::TempDir dir;
  CQuorAudioPresetSet set;
  set.m_strName = "Saved";
  const std::string path = dir.path() + "/out.bpam";
  ASSERT_TRUE(set.SaveBinaryFile2(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 52 bytes of an empty set plus the 5 characters of "Saved" = 57.
  EXPECT_EQ(written.size(), 57u);
  EXPECT_FALSE(set.SaveBinaryFile2(nullptr));
  EXPECT_FALSE(set.SaveBinaryFile2(""));
  EXPECT_FALSE(set.SaveBinaryFile2((dir.path() + "/missing/out.bpam").c_str()));
  set.m_strName.assign(300, 'x');
  const std::string refused = dir.path() + "/refused.bpam";
  EXPECT_FALSE(set.SaveBinaryFile2(refused.c_str()));
  // When formatting is refused because the name is longer than 255, no file is created at all.
  EXPECT_FALSE(std::ifstream(refused).good());
}

}  // namespace
