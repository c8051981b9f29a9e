// The CSV table of a set and the C source text of one preset.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "rule_test_support.h"
#include "testsupport.h"

namespace {

using kelto::presets::test::addPreset;
using kelto::presets::test::makePreset;

class TextExport : public kelto::presets::test::WithCatalogue {};

// Seeds the buffer with an 'x' so the comparisons below prove that GetCSVFormatted replaces its
// contents instead of appending. The text must end in one zero byte, which is stripped before the
// string is returned.
std::string csv(const CQuorAudioPresetSet& set, unsigned int filter) {
  std::vector<unsigned char> bytes{'x'};
  EXPECT_TRUE(set.GetCSVFormatted(bytes, filter));
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), 0);
  return std::string(bytes.begin(), bytes.end() - 1);
}

// The columns are the four fixed ones, then one per parameter id in ascending order (2040 before
// 2408, though 2408 was given first), each labelled "[id} NAME". The name is quoted, a default
// preset prints "Yes", and every line ends in CRLF.
TEST_F(TextExport, CsvOfOneDefaultPreset) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 1, 0, {{2408, 57.5}, {2040, 1}}, true, "Movie");
  EXPECT_EQ(csv(set, 0),
            "Name,Default,Output Mode,Sound Mode,[2040} AMBISONICSV2 ACTIVE,[2408} AMBISONICSV2 HEAD CIRCUMFERENCE CM\r\n"
            "\"Movie\",Yes,0,1,1,57.5\r\n");
}

// Filter 0x4001 keeps the untagged preset and those whose tags share a bit with it (0x4000, 1),
// not 0x8000, so id 9 gets no column. Subtype prints the bit index (0x4000 gives 14, 1 gives 0)
// and is blank when untagged. Output mode -1 prints unsigned as 4294967295, absent parameters
// leave empty cells and id 4711 is "<Unknown 4711>".
TEST_F(TextExport, CsvFilterSelectsTaggedPresetsAndPrintsTheSubtype) {
  CQuorAudioPresetSet set;
  addPreset(set, -1, 2, 0, {{2040, 0}}, false, "Base");
  addPreset(set, 0, 2, 0x4000, {{4711, 0.25}}, false, "Sixteen");
  addPreset(set, 0, 2, 0x8000, {{9, 3}}, false, "Left out");
  addPreset(set, 0, 2, 1, {}, true, "Mask one");
  EXPECT_EQ(csv(set, 0x4001),
            "Name,Default,Output Mode,Sound Mode,Subtype,[2040} AMBISONICSV2 ACTIVE,[4711} <Unknown 4711>\r\n"
            "\"Base\",,4294967295,2,,0,\r\n"
            "\"Sixteen\",,0,2,14,,0.25\r\n"
            "\"Mask one\",Yes,0,2,0,,\r\n");
  // Filter 0: untagged presets only.
  EXPECT_EQ(csv(set, 0), "Name,Default,Output Mode,Sound Mode,[2040} AMBISONICSV2 ACTIVE\r\n\"Base\",,4294967295,2,0\r\n");
  // An empty set still yields the header line of the four fixed columns.
  EXPECT_EQ(csv(CQuorAudioPresetSet(), 0), "Name,Default,Output Mode,Sound Mode\r\n");
}

// SaveCSV writes exactly the formatted bytes, including the closing zero, and fails on a null
// path, an empty path or a folder that does not exist.
TEST_F(TextExport, SavedCsvEndsWithTheLineEndAndOneZeroByte) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0, {{2040, 1}}, false, "P");
  kelto::test::TempDir dir;
  const std::string path = dir.path() + "/set.csv";
  ASSERT_TRUE(set.SaveCSV(path.c_str(), 0));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string bytes = read.str();
  EXPECT_EQ(bytes, csv(set, 0) + std::string(1, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\r\n") + '\0');
  EXPECT_FALSE(set.SaveCSV(nullptr, 0));
  EXPECT_FALSE(set.SaveCSV("", 0));
  EXPECT_FALSE(set.SaveCSV((dir.path() + "/no/such/folder.csv").c_str(), 0));
}

// Ids are written by symbolic name (QAAP_ plus the name with underscores), unknown ids as
// "<Unknown id>". Values are written shortest (1, -0.5) with the name as a trailing comment, and
// both arrays are passed to KeltoFX_SetParametersArray.
TEST_F(TextExport, CodeDeclaresIdsValuesAndTheWriteFunction) {
  const CQuorAudioPreset preset = makePreset(0, 0, 0, {{2040, 1}, {4711, -0.5}});
  EXPECT_EQ(preset.GetCode(),
            "const int cnParamCount = 2;\r\n"
            "unsigned int anParamIDs[cnParamCount] = \r\n{\r\n"
            "\tQAAP_AMBISONICSV2_ACTIVE,\r\n"
            "\t<Unknown 4711>,\r\n"
            "};\r\n\r\n"
            "double adParamValues[cnParamCount] = \r\n{\r\n"
            "\t1,\t// QAAP_AMBISONICSV2_ACTIVE,\r\n"
            "\t-0.5,\t// <Unknown 4711>,\r\n"
            "};\r\n\r\n"
            "bool WriteQuorAudioPreset(KELTOFX hKeltoFX)\r\n{\r\n"
            "\treturn KeltoFX_SetParametersArray(hKeltoFX, &anParamIDs[0], &adParamValues[0], cnParamCount);\r\n"
            "}\r\n");
  // A preset without parameters produces no code at all, not a zero-length array.
  EXPECT_EQ(CQuorAudioPreset().GetCode(), "");
}

}  // namespace
