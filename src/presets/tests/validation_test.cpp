// The report primitive, the preset scope and the report texts for presets and
// id lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "rule_test_support.h"

namespace {

using kelto::presets::test::addPreset;
using kelto::presets::test::makePreset;

// TestAndReport returns its condition. On true the report is untouched; on false the printf-style
// format and arguments are appended as one CRLF-terminated line.
TEST(TestAndReport, PassedLeavesTheReportAndFailedAppendsOneLine) {
  std::string report = "earlier\r\n";
  EXPECT_TRUE(TestAndReport(report, true, "Product Major version should be %d", 3));
  EXPECT_EQ(report, "earlier\r\n");
  EXPECT_FALSE(TestAndReport(report, false, "Product Major version should be %d", 3));
  EXPECT_EQ(report, "earlier\r\nProduct Major version should be 3\r\n");
  // A format held in a string is interpreted the same way.
  EXPECT_FALSE(TestAndReport(report, false, std::string("%s (param %d)"), "X", 7));
  EXPECT_EQ(report, "earlier\r\nProduct Major version should be 3\r\nX (param 7)\r\n");
}

// The formatted text is cut before the CRLF is added: 3000 characters become 1023.
TEST(TestAndReport, LongLinesAreCutAt1023Characters) {
  std::string report;
  const std::string longText(3000, 'a');
  TestAndReport(report, false, "%s", longText.c_str());
  EXPECT_EQ(report, std::string(1023, 'a') + "\r\n");
}

// Spaces are skipped, then a number or '*' is read ('*' yields -2), and the next character is
// taken as the token and stepped over. For " 12 ,*|-3" this gives 12 and ',', then -2 and '|',
// then -3 and '\0' with p left on the terminator. At the end, or before a non-number such as "x1",
// it returns false and p stays where it was.
TEST(PresetsScope, TokenizerReadsNumbersStarsAndTheCharacterAfterThem) {
  const char* text = " 12 ,*|-3";
  const char* p = text;
  int value = 0;
  char token = 0;
  ASSERT_TRUE(GetNextNumberAndToken(p, value, token));
  EXPECT_EQ(value, 12);
  EXPECT_EQ(token, ',');
  ASSERT_TRUE(GetNextNumberAndToken(p, value, token));
  EXPECT_EQ(value, -2);
  EXPECT_EQ(token, '|');
  ASSERT_TRUE(GetNextNumberAndToken(p, value, token));
  EXPECT_EQ(value, -3);
  EXPECT_EQ(token, '\0');
  EXPECT_EQ(*p, '\0');
  EXPECT_FALSE(GetNextNumberAndToken(p, value, token));

  const char* star = "*";
  ASSERT_TRUE(GetNextNumberAndToken(star, value, token));
  EXPECT_EQ(token, '\0');
  EXPECT_EQ(*star, '\0');

  const char* word = "x1";
  EXPECT_FALSE(GetNextNumberAndToken(word, value, token));
  EXPECT_EQ(word[0], 'x');
}

// Sections split by '|' are outputs, sounds, types and params. A star or -2 becomes {-2} and sets
// the section's all flag, which params lack. "a-b" expands inclusively, a reversed range such as
// 5-3 is empty, missing sections stay empty, and sections after the fourth are ignored.
TEST(PresetsScope, ParsesSectionsRangesAndStars) {
  struct Case {
    const char* text;
    std::set<int> outputs, sounds, types, params;
    bool allOutputs, allSounds, allTypes;
  };
  const Case cases[] = {
      {"*|*|3-5|27, 153", {-2}, {-2}, {3, 4, 5}, {27, 153}, true, true, false},
      {"0|*|0,5|1005,1051-1053", {0}, {-2}, {0, 5}, {1005, 1051, 1052, 1053}, false, true, false},
      {"0-1|0-2|0-3", {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {}, false, false, false},
      {"*|*|0, 3-5", {-2}, {-2}, {0, 3, 4, 5}, {}, true, true, false},
      {"*|0", {-2}, {0}, {}, {}, true, false, false},
      {"5-3|*|*", {}, {-2}, {-2}, {}, false, true, true},
      {"1|*|*|2|9", {1}, {-2}, {-2}, {2}, false, true, true},
      {"-2|1|0", {-2}, {1}, {0}, {}, true, false, false},
      {"*|*|*|*", {-2}, {-2}, {-2}, {-2}, true, true, true},
      // A character that is no separator loses the number in front of it.
      {"1;2|3", {2}, {3}, {}, {}, false, false, false},
      {"", {}, {}, {}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CPresetsScope scope(c.text);
    EXPECT_EQ(scope.m_Outputs, c.outputs);
    EXPECT_EQ(scope.m_Sounds, c.sounds);
    EXPECT_EQ(scope.m_Types, c.types);
    EXPECT_EQ(scope.m_Params, c.params);
    EXPECT_EQ(scope.m_bAllOutputs, c.allOutputs);
    EXPECT_EQ(scope.m_bAllSounds, c.allSounds);
    EXPECT_EQ(scope.m_bAllTypes, c.allTypes);
  }
  // GetParameters replaces ids with the params sorted ascending; a star comes back as -2 seen as
  // unsigned, 4294967294.
  std::vector<unsigned int> ids;
  CPresetsScope("*|*|*|*").GetParameters(ids);
  EXPECT_EQ(ids, std::vector<unsigned int>{4294967294u});
  CPresetsScope("*|*|3-5|153,27").GetParameters(ids);
  EXPECT_EQ(ids, (std::vector<unsigned int>{27, 153}));
  // A range up to the largest number ends.
  EXPECT_EQ(CPresetsScope("2147483646-2147483647").m_Outputs.size(), 2u);
}

// The result replaces the seeded vector and keeps the set's order. A preset's type is its highest
// tag bit plus one, 0 when untagged: 0xF gives 4 and 0x4000 gives 15. "*|*" has no types section
// and selects nothing, while -2 acts as a star.
TEST(PresetsScope, SelectsPresetsInListOrderByTypeNumber) {
  CQuorAudioPresetSet set;
  addPreset(set, 1, 0, 0x10);    // 0: type 5
  addPreset(set, 0, 2, 0);       // 1: base
  addPreset(set, 0, 1, 4);       // 2: type 3
  addPreset(set, 0, 1, 8);       // 3: type 4
  addPreset(set, 0, 1, 0xF);     // 4: type 4
  addPreset(set, 0, 1, 0x10);    // 5: type 5
  addPreset(set, 0, 1, 2);       // 6: type 2
  addPreset(set, 1, 3, 0x4000);  // 7: type 15
  struct Case {
    const char* scope;
    std::vector<int> positions;
  };
  const Case cases[] = {
      {"*|*|*", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"*|*|0", {1}},
      {"0|*|3-4", {2, 3, 4}},
      {"*|*|15", {7}},
      {"*|1|2,5", {5, 6}},
      {"*|*", {}},
      {"5-3|*|*", {}},
      {"-2|0|5", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    std::vector<CQuorAudioPreset*> presets{nullptr};
    CPresetsScope(c.scope).GetPresetsInScope(&set, presets);
    std::vector<int> positions;
    for (const CQuorAudioPreset* preset : presets) positions.push_back(set.FindPresetIndex(preset));
    EXPECT_EQ(positions, c.positions);
  }
}

// Here a type counts as present only when a preset carries the matching tag bit: type 3 is met by
// tags 8, and presets tagged 0 meet none of types 0-3. So all 2×3×4 = 24 modes are missing, listed
// by output, then sound, then type. A star section yields no modes.
TEST(PresetsScope, MissingModesCountTagBitsAndSkipStars) {
  CQuorAudioPresetSet set;
  for (int o = 0; o < 2; ++o) {
    for (int s = 0; s < 3; ++s) addPreset(set, o, s, 0);
  }
  std::vector<CPresetMode> modes;
  CPresetsScope("0-1|0-2|0-3").GetMissingModesInScope(&set, modes);
  ASSERT_EQ(modes.size(), 24u);
  int i = 0;
  for (int o = 0; o < 2; ++o) {
    for (int s = 0; s < 3; ++s) {
      for (int t = 0; t < 4; ++t, ++i) {
        EXPECT_EQ(modes[static_cast<std::size_t>(i)].m_nOutputMode, o);
        EXPECT_EQ(modes[static_cast<std::size_t>(i)].m_nSoundMode, s);
        EXPECT_EQ(modes[static_cast<std::size_t>(i)].m_nType, t);
      }
    }
  }
  // Type 3 asks for the mask 8 exactly.
  addPreset(set, 0, 0, 8);
  addPreset(set, 0, 0, 9);
  CPresetsScope("0|0|3").GetMissingModesInScope(&set, modes);
  EXPECT_TRUE(modes.empty());
  CPresetsScope("*|0|0").GetMissingModesInScope(&set, modes);
  EXPECT_TRUE(modes.empty());
}

// The prefix adds the tag's bit index for tagged presets (0x4000 gives 14, 0x80000000 gives 31),
// and null gives "". A mode prints its type only when it is not zero. GetPresetTypeNumber is the
// highest set bit plus one, so 3 gives 2 and 0x10000 gives 17, one above the index the prefix
// prints.
TEST(PresetTexts, PrefixesPrintTheTypeBit) {
  struct Case {
    unsigned int tags;
    const char* prefix;
  };
  const Case cases[] = {{0, "[1, 2]"}, {1, "[1, 2, 0]"}, {0x4000, "[1, 2, 14]"}, {0x80000000u, "[1, 2, 31]"}};
  for (const Case& c : cases) {
    const CQuorAudioPreset preset = makePreset(1, 2, c.tags);
    EXPECT_EQ(DisplayPresetPrefix(&preset), c.prefix);
  }
  EXPECT_EQ(DisplayPresetPrefix(nullptr), "");
  EXPECT_EQ(DisplayModePrefix(CPresetMode{0, 1, 0}), "[0, 1]");
  EXPECT_EQ(DisplayModePrefix(CPresetMode{0, 1, 3}), "[0, 1, 3]");
  EXPECT_EQ(GetPresetTypeNumber(0), 0);
  EXPECT_EQ(GetPresetTypeNumber(3), 2);
  EXPECT_EQ(GetPresetTypeNumber(0x10000), 17);
}

// An empty list prints "(none)"; otherwise ids are comma-separated in parentheses and printed
// signed, so 4294967294 shows as -2.
TEST(PresetTexts, ParameterListText) {
  EXPECT_EQ(GetParametersString({}), "(none)");
  EXPECT_EQ(GetParametersString({5}), "(5)");
  EXPECT_EQ(GetParametersString({27, 153}), "(27, 153)");
  EXPECT_EQ(GetParametersString({4294967294u}), "(-2)");
}

// Add appends in call order, and GetItem returns null for any index outside 0..count-1. A default
// item has output mode -1 and type 0.
TEST(TestReport, AddKeepsEntriesInOrder) {
  CTestReport report;
  report.Add("m", 1, 2, 4);
  report.Add("n", -1, -1, 0);
  ASSERT_EQ(report.GetCount(), 2);
  const CTestItem* item = report.GetItem(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->m_strText, "m");
  EXPECT_EQ(item->m_nOutputMode, 1);
  EXPECT_EQ(item->m_nSoundMode, 2);
  EXPECT_EQ(item->m_nType, 4);
  EXPECT_EQ(report.GetItem(1)->m_strText, "n");
  EXPECT_EQ(report.GetItem(2), nullptr);
  EXPECT_EQ(report.GetItem(-1), nullptr);
  const CTestItem fresh;
  EXPECT_EQ(fresh.m_nOutputMode, -1);
  EXPECT_EQ(fresh.m_nType, 0);
}

}  // namespace
