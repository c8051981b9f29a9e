// Presets read from codec-driver INF texts and Polentra INI texts.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_builder.h"
#include "presets.h"

namespace {

using kelto::presets::test::FileBuilder;

// Reads a test-data file from the codec folder as raw bytes. An empty result fails the check with
// the file name attached, but the caller still gets the empty text.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KELTO_PRESETS_TESTDATA_DIR) + "/codec/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// An RTMX file of one value record per (output mode, sound mode, id, value).
struct Record {
  int outputMode, soundMode;
  unsigned int id;
  double value;
};
// Writes "RTMX", a 32-bit zero, then 16 bytes per record: output mode and sound mode as one byte
// each, the id in two bytes, four zero bytes and the value as a double. Two records come to 8 + 32
// = 40 bytes before withRestLength finishes the buffer.
std::vector<unsigned char> rtmx(const std::vector<Record>& records) {
  FileBuilder b;
  b.text("RTMX").u32(0);
  for (const Record& r : records) {
    b.u8(static_cast<std::uint64_t>(r.outputMode)).u8(static_cast<std::uint64_t>(r.soundMode)).u16(r.id).u32(0).f64(r.value);
  }
  return b.withRestLength();
}

// Writes each byte as two upper-case hex digits and joins them with commas, so {0x52, 0x0A} gives
// "52,0A". field holds at most ",FF" plus its terminator.
std::string hexList(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char field[8];
    std::snprintf(field, sizeof field, "%s%02X", i ? "," : "", bytes[i]);
    text += field;
  }
  return text;
}

// Wraps the byte list in one CRLF-ended INF value line.
std::string infLine(const std::vector<unsigned char>& bytes) {
  return "HKR,EffectSettings,RTKELTO20,1," + hexList(bytes) + "\r\n";
}

bool loadInf(CQuorAudioPresetSet& set, const std::string& text) {
  // An exact-size heap copy without terminator: a read past size is seen by the sanitizers.
  const std::vector<char> exact(text.begin(), text.end());
  return set.LoadInfFile(exact.data(), static_cast<unsigned int>(exact.size()));
}

// Uses the same exact-size copy as loadInf, so an over-read of INI text also shows under the
// sanitizers.
bool loadIni(CQuorAudioPresetSet& set, const std::string& text) {
  const std::vector<char> exact(text.begin(), text.end());
  return set.LoadPolentraIniFile(exact.data(), static_cast<unsigned int>(exact.size()));
}

// Builds a registry line with value type 0x00010001 and the given comma list as data. Name and id
// go in unchecked so tests can feed bad ones.
std::string iniLine(const std::string& name, const std::string& id, const std::string& bytes) {
  return "HKLM,SOFTWARE\\Polentra\\QUOR\\" + name + "," + id + ",0x00010001," + bytes + "\r\n";
}

TEST(InfReader, SectionsNameThePresets) {
  CQuorAudioPresetSet set;
  set.m_strName = "stale";
  ASSERT_TRUE(loadInf(set, fixture("three-sections.inf")));
  // The stale set name is expected to be cleared by the load.
  EXPECT_EQ(set.m_strName, "");
  struct Expected {
    const char* name;
    int outputMode, soundMode;
    unsigned int id;
    double value;
  };
  // The two DvnInf:1 rows show that one section can yield several presets, one per mode pair.
  const Expected expected[] = {{"DvnInf:0", 0, 0, 2040, 1.0},
                               {"DvnInf:1", 0, 1, 2408, 57.5},
                               {"DvnInf:1", 1, 1, 2409, 25.0},
                               {"DvnInf:1a", 2, 0, 153, 0.0}};
  ASSERT_EQ(set.GetPresetCount(), 4);
  for (int i = 0; i < 4; ++i) {
    const CQuorAudioPreset* preset = set.GetPreset(i);
    const Expected& e = expected[i];
    EXPECT_EQ(preset->m_strName, e.name);
    // The source path is expected to equal the section-derived name.
    EXPECT_EQ(preset->m_strSourcePath, e.name);
    EXPECT_EQ(preset->m_nOutputMode, e.outputMode);
    EXPECT_EQ(preset->m_nSoundMode, e.soundMode);
    double value = -1;
    EXPECT_TRUE(preset->GetParameterByQAIndex(e.id, value));
    EXPECT_EQ(value, e.value);
  }
}

TEST(InfReader, AFaultyBlockStopsReadingAndKeepsWhatCameBefore) {
  const auto good = rtmx({{0, 0, 7, 1.0}});
  auto cut = rtmx({{1, 0, 8, 2.0}, {1, 1, 9, 3.0}});
  // Dropping 3 bytes breaks the second 16-byte record but leaves the first one whole.
  cut.resize(cut.size() - 3);
  // Sets byte 4, the first byte of the u32 after "RTMX", to the new size minus 8 (37 - 8 = 29
  // here). The length then counts the bytes after the 8-byte header again, and only the record
  // itself is broken.
  cut[4] = static_cast<unsigned char>(cut.size() - 8);
  const std::string text = "[CusEffectSettings2.AddReg]\r\n" + infLine(good) + infLine(cut) + infLine(good);
  CQuorAudioPresetSet set;
  // The load reports failure yet keeps what it read: the first line's preset and the cut block's
  // whole record. The third line is not reached, and no error text is set.
  EXPECT_FALSE(loadInf(set, text));
  ASSERT_EQ(set.GetPresetCount(), 2);
  EXPECT_EQ(set.GetPreset(1)->m_nOutputMode, 1);  // the cut block's complete first record
  // The name follows the section number in [CusEffectSettings2.AddReg].
  EXPECT_EQ(set.GetPreset(1)->m_strName, "DvnInf:2");
  EXPECT_EQ(set.m_strError, "");
}

TEST(InfReader, ByteListsEndAtTheFirstFieldThatIsNoNumber) {
  const auto good = rtmx({{0, 0, 7, 1.0}});
  struct Case {
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      // The block is complete before the stray field.
      {"HKR,EffectSettings,RTKELTO20,1," + hexList(good) + ",zz,00\r\n", true},
      // Cut in the middle: the bytes before the field are no RTMX file.
      {"HKR,EffectSettings,RTKELTO20,1," + hexList({good.begin(), good.begin() + 10}) + ",zz," +
           hexList({good.begin() + 10, good.end()}) + "\r\n",
       false},
      // A continued line is not joined.
      {"HKR,EffectSettings,RTKELTO20,1," + hexList({good.begin(), good.begin() + 10}) + ",\\\r\n" +
           hexList({good.begin() + 10, good.end()}) + "\r\n",
       false},
      // Over-long numbers give their low byte: "RTMX" alone holds no preset.
      {"HKR,EffectSettings,RTKELTO20,1,1234567890ABCDEF52,54,4D,58\r\n", false},
      {"no key at all", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CQuorAudioPresetSet set;
    EXPECT_EQ(loadInf(set, c.text), c.loads);
    // Only texts without the key are checked for zero presets; the others may keep what they
    // parsed before failing.
    if (c.text.find("RTKELTO20") == std::string::npos) {
      EXPECT_EQ(set.GetPresetCount(), 0);
    }
  }
}

TEST(InfReader, NeverReadsPastTheSizeOrAZeroByte) {
  const std::string line = infLine(rtmx({{0, 0, 7, 1.0}}));
  std::string text = "[x]\r\n" + line;
  CQuorAudioPresetSet set;
  // A size of 5 covers only "[x]\r\n", so the key line lies beyond the given size and must not be
  // seen.
  EXPECT_FALSE(set.LoadInfFile(text.data(), 5));
  EXPECT_TRUE(set.LoadInfFile(text.data(), static_cast<unsigned int>(text.size())));
  // Puts a zero byte at the '\r' after "[x]". Reading must stop there even though the size still
  // spans the whole line.
  text[3] = '\0';
  EXPECT_FALSE(set.LoadInfFile(text.data(), static_cast<unsigned int>(text.size())));
  EXPECT_FALSE(set.LoadInfFile(nullptr, 100));
}

TEST(IniReader, LinesBuildNamedPresets) {
  CQuorAudioPresetSet set;
  ASSERT_TRUE(loadIni(set, fixture("polentra.ini")));
  ASSERT_EQ(set.GetPresetCount(), 2);
  const CQuorAudioPreset* movie = set.GetPreset(0);
  EXPECT_EQ(movie->m_strName, "Movie");
  EXPECT_EQ(movie->m_nOutputMode, -1);
  EXPECT_EQ(movie->m_nSoundMode, -1);
  EXPECT_EQ(movie->m_nTags, 0u);
  // The second line for 2040 replaced the first one's value in place.
  EXPECT_EQ(movie->m_ParamIds, (std::vector<unsigned int>{2040, 2408}));
  EXPECT_EQ(movie->m_ParamValues, (std::vector<double>{0.0, 57.5}));
  EXPECT_EQ(set.GetPreset(1)->m_strName, "Music");
}

TEST(IniReader, FieldsAreCheckedOneByOne) {
  // These are the little-endian IEEE 754 bytes of 1.0.
  const std::string one = "00,00,00,00,00,00,F0,3F";
  struct Case {
    std::string text;
    bool used;
    double value;
  };
  // Each line is either used whole, giving one preset, or ignored. Spaces and 0x prefixes are
  // allowed, and 0x13F keeps its low byte 3F. An id may carry a plus sign but not a minus sign,
  // and must fit 32 bits. Names take at most 31 characters. Exactly eight bytes must follow. A
  // bare type 1 and a line break inside the key are both rejected.
  const Case cases[] = {
      {iniLine("P", "5", one), true, 1.0},
      {iniLine("P", "5", "00, 00, 00, 00, 00, 00, 0xF0, 0x13F"), true, 1.0},
      {iniLine("P", "+5", one), true, 1.0},
      {iniLine("P", "-5", one), false, 0},
      {iniLine("P", "99999999999", one), false, 0},
      {iniLine(std::string(31, 'n'), "5", one), true, 1.0},
      {iniLine(std::string(32, 'n'), "5", one), false, 0},
      {iniLine("", "5", one), false, 0},
      {iniLine("P", "5", "00,00,00,00,00,00,F0"), false, 0},
      {iniLine("P", "5", "00,00,00,00,00,00,F0,"), false, 0},
      {"HKLM,SOFTWARE\\Polentra\\QUOR\\P,5,1,00,00,00,00,00,00,F0,3F\r\n", false, 0},
      {"HKLM,SOFTWARE\\Polentra\\QUOR\\P\r\n,5,0x1,00,00,00,00,00,00,F0,3F\r\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CQuorAudioPresetSet set;
    EXPECT_EQ(loadIni(set, c.text), c.used);
    // A rejected line leaves no preset at all.
    EXPECT_EQ(set.GetPresetCount(), c.used ? 1 : 0);
    if (c.used) {
      EXPECT_EQ(set.GetPreset(0)->m_ParamValues, std::vector<double>{c.value});
    }
  }
}

TEST(CodecTextReaders, RandomTextNeverBreaksThem) {
  // The fixed seed makes every run feed the same 2000 texts, so a failure can be replayed.
  std::mt19937 rng(7);
  const std::string pieces[] = {"HKR,EffectSettings,RTKELTO20,1,", "HKLM,SOFTWARE\\Polentra\\QUOR\\", "[CusEffectSettings",
                                "52,54,4D,58,", "0x", ",", "\r\n", "\\", " ", "1A", "-", "zz", "99999999999999999999",
                                std::string(1, '\0'), "Name", "ff,"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 60);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = count(rng); i > 0; --i) text += pieces[pick(rng)];
    CQuorAudioPresetSet set;
    // Results are ignored: the test only asks that no reader crashes or trips a sanitizer on junk,
    // embedded zero bytes included. The three readers take turns on one set.
    loadInf(set, text);
    loadIni(set, text);
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    set.LoadFileFromBinary(bytes.data(), static_cast<unsigned int>(bytes.size()), "x");
  }
}

}  // namespace
