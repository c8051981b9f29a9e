// The generic rule checks of a preset set: product, modes, names, defaults,
// single parameters and the comparisons between presets of one mode pair.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "rule_test_support.h"

namespace {

using kelto::presets::test::addPreset;
using kelto::presets::test::hasLine;
using kelto::presets::test::reportLines;

class Rules : public kelto::presets::test::WithCatalogue {};

TEST_F(Rules, ProductTypeAndVersion) {
  CQuorAudioPresetSet set;
  set.m_nProductType = 0;
  set.SetProductVersion(4, 1, 2);
  std::string report;
  EXPECT_TRUE(set.Test_ProductType(report, 0));
  // -1 leaves a part unchecked: (-1, -1, -1) passes, and (-1, 0, 0) checks minor and subminor
  // only, giving the last two lines.
  EXPECT_TRUE(set.Test_ProductVersion(report, -1, -1, -1));
  EXPECT_TRUE(set.Test_ProductVersion(report, 4, 1, 2));
  // Passing checks append nothing to the report.
  EXPECT_EQ(report, "");
  // Failing calls return false, and their lines accumulate in call order.
  EXPECT_FALSE(set.Test_ProductType(report, 8));
  EXPECT_FALSE(set.Test_ProductVersion(report, 3, -1, -1));
  EXPECT_FALSE(set.Test_ProductVersion(report, -1, 0, 0));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{"Product Type should be \"QuorVolumePro\"", "Product Major version should be 3",
                                      "Product Minor version should be 0", "Product SubMinor version should be 0"}));
}

// Four sound modes per output mode, six sub-types per pair, sound mode 1 the
// default: what product type 0 of major version 0 expects.
CQuorAudioPresetSet generalInfoSet(int outputModes) {
  CQuorAudioPresetSet set;
  for (int o = 0; o < outputModes; ++o) {
    for (int s = 0; s < 4; ++s) {
      addPreset(set, o, s, 0, {}, s == 1);
      // Tag masks are 1 << bit for bits 0..5, that is 1, 2, 4, 8, 16 and 32.
      for (unsigned int bit = 0; bit < 6; ++bit) addPreset(set, o, s, 1u << bit);
    }
  }
  return set;
}

TEST_F(Rules, PresetsGeneralInfoCountsModesSubTypesAndDefaults) {
  CQuorAudioPresetSet set = generalInfoSet(2);
  std::string report;
  // Two output modes of this layout pass with an empty report.
  EXPECT_TRUE(set.Test_PresetsGeneralInfo(report, "*|*|*", 0, 0, false, false, true));
  EXPECT_EQ(report, "");

  // The default of output mode 1 moves to sound mode 2; a later default base
  // preset of the same output mode is ignored.
  set.FindPreset(1, 1, 0)->m_nFlags = 0;
  set.FindPreset(1, 2, 0)->m_nFlags = 1;
  set.FindPreset(1, 3, 0)->m_nFlags = 1;
  // Removing (0, 3, 32) leaves that pair with 5 sub types, and adding (0, 7, 0) gives output mode
  // 0 five sound modes.
  set.DeletePreset(set.FindPresetIndex(set.FindPreset(0, 3, 32)));
  addPreset(set, 0, 7, 0);
  EXPECT_FALSE(set.Test_PresetsGeneralInfo(report, "*|*|*", 0, 0, true, false, true));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "Input preset file contains (2) Output Modes. It should be (6).",
                "Output Mode (0) has (5) Sound Modes. It should be (4).",
                "WARNING : Sound Mode (2) is default Sound Mode for Output Mode (1). It should be (1).",
                "[0, 3] preset has (5) number of Sub Types. It should be (6).",
            }));
}

TEST_F(Rules, ExistenceReportsEveryMissingTriple) {
  CQuorAudioPresetSet set = generalInfoSet(0);
  for (int o = 0; o < 2; ++o) {
    for (int s = 0; s < 3; ++s) addPreset(set, o, s, 0);
  }
  std::string report;
  // The selection covers 2 x 3 x 4 = 24 triples, and all 24 are reported although the six tag-0
  // bases exist, since this check counts sub-types by tag bit; sub-type 0 prints in the two-number
  // form.
  EXPECT_FALSE(set.Test_Existense(report, "0-1|0-2|0-3"));
  const auto lines = reportLines(report);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "[0, 0] Preset does not exists");
  EXPECT_EQ(lines[1], "[0, 0, 1] Preset does not exists");
  EXPECT_EQ(lines[23], "[1, 2, 3] Preset does not exists");
  report.clear();
  // This narrower selection passes with nothing written.
  EXPECT_TRUE(set.Test_Existense(report, "*|0|0"));
  EXPECT_EQ(report, "");
}

TEST_F(Rules, NamesDefaultsAndCounts) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0, {{1, 0}}, false, "movie");
  addPreset(set, 1, 0, 0, {{1, 0}, {2, 0}}, true, "Movie");
  addPreset(set, 0, 0, 1, {{1, 0}}, true, "Movie");
  std::string report;
  // Only (0, 0) is reported: "movie" differs from "Movie" by case, while (1, 0)'s "Movie" matches.
  EXPECT_FALSE(set.Test_Name(report, "*|0|0", "Movie"));
  // true asks the bases to be default, and (0, 0) is not. false asks the mask-1 sub-presets not to
  // be default, and (0, 0, 1) is, printing as [0, 0, 0].
  EXPECT_FALSE(set.Test_Default(report, "*|*|0", true));
  EXPECT_FALSE(set.Test_Default(report, "*|*|1", false));
  // (1, 0) holds two parameters where exactly one is wanted.
  EXPECT_FALSE(set.Test_ParameterCount(report, "*|*|0", 1));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "[0, 0] Preset name mismatch, should be \"Movie\"",
                "[0, 0] Preset must be set to default",
                "[0, 0, 0] Preset must NOT be set to default",
                "[1, 0] Preset does not contain 1 number of parameters. It must contain exactly 1 number of parameters.",
            }));
}

TEST_F(Rules, DefaultSingleWantsExactlyOneDefaultPerOutputModeAndStillPasses) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0);
  addPreset(set, 0, 1, 0);
  addPreset(set, 1, 0, 0, {}, true);
  addPreset(set, 1, 1, 0, {}, true);
  addPreset(set, 2, 0, 0, {}, true);
  addPreset(set, 2, 1, 0);
  addPreset(set, 3, 0, 0, {}, true);
  addPreset(set, 3, 0, 0);  // replaces the default of its pair
  std::string report;
  // Returns true although it writes lines. Output mode 2's single default draws no line, and in
  // output mode 3 the second add leaves the pair without a default.
  EXPECT_TRUE(set.Test_DefaultSingle(report, "*|*|0"));
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, x] Default flag was not defined to any of the sound modes",
                                     "[1, x] Default flag was defined to more than one sound mode",
                                     "[3, x] Default flag was not defined to any of the sound modes",
                                 }));
}

TEST_F(Rules, SingleParameterFormsAlwaysPassAndReportThroughTheValidation) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 1, 0, {{2, 1}});
  addPreset(set, 0, 2, 0, {});
  std::string report;
  // 1, 1: must exist with the value; 0, 1: value only where present; 1, 0: must be absent.
  EXPECT_TRUE(set.Test_Parameter(report, "*|*|0", 1, 1, 2, 0, 1));
  EXPECT_TRUE(set.Test_Parameter(report, "*|*|0", 1, 0, 2, 0, 1));
  // The value line quotes the name; the existence lines don't.
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, 1] Parameter \"MUTE\" (param 2) value must be 0",
                                     "[0, 2] Parameter MUTE (param 2) does not exist",
                                     "[0, 1] Parameter MUTE (param 2) exist and should be removed",
                                 }));
  report.clear();
  // In the array form, MUTE must exist with value 1, so (0, 1) passes and only (0, 2) is reported.
  // Param 6 is checked only where present, and neither preset has it.
  const CPresetParameterInfo infos[] = {{1, 1, 2, 1}, {0, 1, 6, 0}};
  EXPECT_TRUE(set.Test_Parameter(report, "*|*|0", infos, 2));
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{"[0, 2] Parameter MUTE (param 2) does not exist"}));
  report.clear();
  // A null array with a nonzero count writes nothing and passes.
  EXPECT_TRUE(set.Test_Parameter(report, "*|*|0", static_cast<const CPresetParameterInfo*>(nullptr), 5));
  EXPECT_EQ(report, "");
}

TEST_F(Rules, SubTypeParametersFollowTheBaseLessTheOffsetToAMillionth) {
  struct Case {
    double offset;
    double subValue;
    const char* line;  // null: passes
  };
  // With offset 9, the wanted value is the base -3 less 9 = -12, printed as offset -9. -12.0000004
  // is within a millionth and passes; -11 is not. Offset 0 compares with the base directly.
  const Case cases[] = {
      {9.0, -12.0, nullptr},
      {9.0, -12.0000004, nullptr},
      {9.0, -11.0,
       "[0, 1, 4] IVOLUME TRIM OUTPUT (param 27) value (=-11) should be (-12 = base-param-value (-3) + offset (-9) )."},
      {0.0, -3.0, nullptr},
      {0.0, -2.5, "[0, 1, 4] IVOLUME TRIM OUTPUT (param 27) value (=-2.5) is different then base value (=-3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subValue);
    CQuorAudioPresetSet set;
    addPreset(set, 0, 1, 0, {{27, -3.0}});
    addPreset(set, 0, 1, 16, {{153, 1}, {27, c.subValue}});
    std::string report;
    // In this check's selection, the third field reads 0 for the base and k for mask 1 << (k - 1),
    // and lines print the bit position: 0,5 picks the base and mask 16, shown as 4.
    const bool passed = set.Test_SubTypeParametersWithBase(report, "0|*|0,5|27", c.offset);
    EXPECT_EQ(passed, c.line == nullptr);
    EXPECT_EQ(report, c.line ? std::string(c.line) + "\r\n" : "");
    // The compared presets are sorted.
    EXPECT_EQ(set.FindPreset(0, 1, 16)->m_ParamIds, (std::vector<unsigned int>{27, 153}));
  }
}

TEST_F(Rules, SubTypeParametersAreNotComparedAcrossGroups) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0, {{27, -3}});
  addPreset(set, 0, 1, 0, {});
  addPreset(set, 0, 1, 16, {{27, 99}});
  addPreset(set, 0, 2, 16, {});
  std::string report;
  // Each sub-preset is compared only with the base of its own pair. (0, 0)'s trim doesn't serve
  // (0, 1), so (0, 1) is reported and its mask-16 value 99 draws no line. (0, 2) has no base, and
  // only its sub-preset's missing trim is reported.
  EXPECT_FALSE(set.Test_SubTypeParametersWithBase(report, "0|*|0,5|27", 9));
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, 1] Parameter IVOLUME TRIM OUTPUT (param 27) does not exist.",
                                     "[0, 2, 4] Parameter IVOLUME TRIM OUTPUT (param 27) does not exist.",
                                 }));
}

TEST_F(Rules, ParametersComparedWithTheFirstPresetInScope) {
  CQuorAudioPresetSet set;
  // (0, 0, 0), the first preset in scope, is the reference; its ids are given out of order.
  addPreset(set, 0, 0, 0, {{5, 1}, {3, 2}, {9, 0}});
  addPreset(set, 0, 1, 0, {{3, 2}, {5, 1}, {9, 7}});
  addPreset(set, 0, 2, 0, {{3, 2}, {5, 4}, {9, 0}});
  addPreset(set, 0, 3, 0, {{3, 2}});
  std::string report;
  // Listed only, without values: ids 3 and 5 everywhere but in (0, 3).
  EXPECT_FALSE(set.Test_Parameters(report, "*|*|0|3,5", false, true));
  // (0, 1)'s 9 = 7 isn't listed, and (0, 2)'s 5 = 4 isn't compared by value, so only (0, 3), which
  // lacks 5, fails.
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{"[0, 3] parameters do not match with [0, 0]."}));
  report.clear();
  // Everything but the listed id 9, with values.
  EXPECT_FALSE(set.Test_Parameters(report, "*|*|0|9", true, false));
  // With 9 left out, (0, 1) matches. (0, 2) differs in the value of 5, and (0, 3) lacks 5.
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, 2] parameters and their values do not match with [0, 0].",
                                     "[0, 3] parameters and their values do not match with [0, 0].",
                                 }));
  // After the checks, each of the first three presets holds its ids sorted.
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(set.FindPreset(0, s, 0)->m_ParamIds, (std::vector<unsigned int>{3, 5, 9}));
  }
}

TEST_F(Rules, ExactParameterLists) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 4, {{27, 0}, {1, 0}});
  addPreset(set, 0, 0, 8, {{153, 0}, {27, 0}});
  addPreset(set, 1, 0, 4, {{27, 0}});
  addPreset(set, 1, 0, 8, {});
  addPreset(set, 1, 0, 16, {{27, 0}, {153, 1}});
  std::string report;
  // 3-5 picks masks 4, 8 and 16, printed as 2, 3 and 4. Each line names only the required ids that
  // are missing, and the extra id 1 in (0, 0, 4) isn't reported.
  EXPECT_FALSE(set.Test_Parameters_Exact(report, "*|*|3-5|27, 153"));
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, 0, 2] preset MUST contain (153) parameters.",
                                     "[1, 0, 2] preset MUST contain (153) parameters.",
                                     "[1, 0, 3] preset MUST contain (27, 153) parameters.",
                                 }));
  report.clear();
  // Each sub-preset's sorted id list is compared with the first sub-preset of its pair: (1, 27) is
  // printed for input 27, 1, and none for an empty list.
  EXPECT_FALSE(set.Test_Parameters_Exact2(report, "*|*|3-5", -1));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "[0, 0, 2] preset contains (1, 27) parameters while [0, 0, 3] preset contains (27, 153) parameters. "
                "Their parameters MUST match.",
                "[1, 0, 2] preset contains (27) parameters while [1, 0, 3] preset contains (none) parameters. Their "
                "parameters MUST match.",
                "[1, 0, 2] preset contains (27) parameters while [1, 0, 4] preset contains (27, 153) parameters. "
                "Their parameters MUST match.",
            }));
  report.clear();
  // With 1 on output mode 1, the lines are about counts: mask 4 holds one id and passes, mask 8
  // holds none and mask 16 holds two.
  EXPECT_FALSE(set.Test_Parameters_Exact2(report, "1|*|3-5", 1));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "[1, 0, 3] preset contains 0 number of parameters. While it must contain exactly 1 number of parameters.",
                "[1, 0, 4] preset contains 2 number of parameters. While it must contain exactly 1 number of parameters.",
            }));
}

TEST_F(Rules, LevelerNormalBaseValueNeedsADefaultSubPreset) {
  struct Case {
    double baseValue;
    bool defaultSubPreset;
    bool reports;
  };
  // -80 equals the limit and passes; -80.5 is reported only with a default mask-8 sub-preset; NaN
  // draws no line.
  const Case cases[] = {{-80.0, true, false}, {-80.5, true, true}, {-80.5, false, false},
                        {std::numeric_limits<double>::quiet_NaN(), true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseValue);
    CQuorAudioPresetSet set;
    addPreset(set, 2, 1, 0, {{17, c.baseValue}});
    addPreset(set, 2, 1, 8, {}, c.defaultSubPreset);
    // Selection 0,4 picks the base and mask 8, so the default flag of this mask-4 preset doesn't
    // count.
    addPreset(set, 2, 1, 4, {}, true);  // out of scope
    std::string report;
    EXPECT_EQ(set.Test_SubTypeLevelerNormalParameter(report, "*|*|0,4|17", -80.0), !c.reports);
    if (c.reports) {
      EXPECT_EQ(report, "[2, 1] IVOLUME GATE (param 17) value (=-80.5) should be equal or greater than -80.\r\n");
    }
  }
}

TEST_F(Rules, LevelerOffBaseMakesTheSubPresetsDefault) {
  // 0.0 and -0.0 compare equal, so both count as leveler off.
  for (double off : {0.0, -0.0}) {
    CQuorAudioPresetSet set;
    addPreset(set, 0, 1, 0, {{153, off}});
    addPreset(set, 0, 1, 4, {}, false);
    addPreset(set, 0, 2, 0, {{153, 1}});
    addPreset(set, 0, 2, 4, {}, false);
    std::string report;
    // Only (0, 1) is reported: its base has 153 = 0 and its mask-4 sub-preset, printed as 2, isn't
    // default. (0, 2)'s base has 153 = 1.
    EXPECT_FALSE(set.Test_LevelerOff_SubType(report, "*|*|0, 3|153"));
    EXPECT_EQ(report,
              "[0, 1, 2] preset MUST be set to default as [0, 1] base-preset has LEVELER ACTIVE (param 153) = 0.\r\n");
  }
}

TEST_F(Rules, DefaultSubPresetParametersMustMatchTheBase) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 1, 0, {{154, -20}, {153, 1}});
  // Mask 8 is the default sub-preset and is compared: 154 differs (-18 against -20) and 310 has no
  // base counterpart, while the equal 153 passes. The non-default mask-16 preset draws no line
  // although it holds 310.
  addPreset(set, 0, 1, 8, {{310, 2}, {154, -18}, {153, 1}}, true);
  addPreset(set, 0, 1, 16, {{310, 2}}, false);
  std::string report;
  EXPECT_FALSE(set.Test_Compare_Default_SubType_Parameters_With_Base(report, "*|*|0, 3-5"));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "LEVELER TARGET (param 154, value = -18) in [0, 1, 3] preset must have the same value (-20) as in "
                "[0, 1] base-preset.",
                "LEVELER MAKEUP (param 310, value = 2) exists in [0, 1, 3] preset but does not exists in [0, 1] "
                "base-preset.",
            }));
}

TEST_F(Rules, DefaultSubTypeParamCompareSourcesAndConditions) {
  CQuorAudioPresetSet set;
  // (0, 0): VolumeOff default, base volume on. (0, 1): no default, base volume off.
  addPreset(set, 0, 0, 0, {{20, 1}});
  addPreset(set, 0, 0, 2, {{20, 1}}, true);
  addPreset(set, 0, 1, 0, {{20, 0}});
  addPreset(set, 0, 1, 2, {{20, 1}});
  addPreset(set, 0, 2, 0, {});
  addPreset(set, 0, 2, 2, {}, true);
  std::string report;
  // Value 0 with the base as source: (0, 0)'s base holds 1, and (0, 2)'s base lacks the parameter.
  // (0, 1) has no default sub-preset and draws no line.
  EXPECT_FALSE(set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 0, true, false));
  // Value 1, only where there is no default sub-preset: (0, 1)'s base holds 0. Lines keep adding
  // to the same report.
  EXPECT_FALSE(set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 1, true, true));
  EXPECT_EQ(reportLines(report),
            (std::vector<std::string>{
                "[0, 0] IVOLUME ACTIVE (param 20) value (=1) should be equal to 0.",
                "[0, 2] Parameter IVOLUME ACTIVE (param 20) does not exist. IVOLUME ACTIVE (param 20) must exist with "
                "value 0.",
                "[0, 1] IVOLUME ACTIVE (param 20) value (=0) should be equal to 1.",
            }));
  // Without the base the default preset itself is the source; with only-where-
  // no-default as well nothing is ever examined.
  report.clear();
  // Here the default sub-presets are the source: (0, 0, 2), printed as [0, 0, 1], holds 1, and (0,
  // 2, 2) lacks the parameter.
  EXPECT_FALSE(set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 0, false, false));
  EXPECT_EQ(reportLines(report), (std::vector<std::string>{
                                     "[0, 0, 1] IVOLUME ACTIVE (param 20) value (=1) should be equal to 0.",
                                     "[0, 2, 1] Parameter IVOLUME ACTIVE (param 20) does not exist. IVOLUME ACTIVE "
                                     "(param 20) must exist with value 0.",
                                 }));
  report.clear();
  EXPECT_TRUE(set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 5, false, true));
  EXPECT_EQ(report, "");
}

TEST_F(Rules, EmptySelectionsPass) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0, {{1, 0}}, false, "p");
  std::string report;
  // A two-field selection picks nothing here, so the name check passes although the only name is
  // "p", not "x".
  EXPECT_TRUE(set.Test_Name(report, "*|*", "x"));
  // Output mode 9 has no presets, so nothing is compared.
  EXPECT_TRUE(set.Test_SubTypeParametersWithBase(report, "9|*|*|1", 1));
  EXPECT_TRUE(set.Test_Parameters(report, "*|*", true, true));
  EXPECT_TRUE(set.Test_Parameters_Exact(report, "*|*|*"));
  EXPECT_TRUE(set.Test_LevelerOff_SubType(report, "*|*|*"));
  // A missing expected name reads as the empty name.
  EXPECT_FALSE(set.Test_Name(report, "*|*|*", nullptr));
  EXPECT_EQ(report, "[0, 0] Preset name mismatch, should be \"\"\r\n");
}

}  // namespace
