// The reporting rule family: parameter validation and inclusion, duplicate and
// missing modes, and the edition rules for the sub-presets of one mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"
#include "rule_test_support.h"

namespace {

using kelto::presets::test::addPreset;
using kelto::presets::test::makePreset;
using kelto::presets::test::Params;
using kelto::presets::test::reportLines;

// The expected lines show named ids, for example MUTE for id 2, and <Unknown id> for ids without a
// name.
class ReportRules : public kelto::presets::test::WithCatalogue {};

using Lines = std::vector<std::string>;

// Each row checks id 2 against the expected value 0 in mode [0, 1]. The existence check and the
// value check run independently. With mustExist false, an existing parameter is reported for
// removal and its value is still checked. A missing parameter gives no value line, and a null
// preset reports nothing.
TEST_F(ReportRules, ParameterValidationSwitches) {
  const CQuorAudioPreset withMute = makePreset(0, 1, 0, {{2, 1}});
  const CQuorAudioPreset without = makePreset(0, 1, 0, {});
  struct Case {
    const CQuorAudioPreset* preset;
    bool checkExistence, checkValue, mustExist;
    Lines lines;
  };
  const Case cases[] = {
      {&without, false, true, true, {}},
      {&withMute, false, true, true, {"[0, 1] Parameter \"MUTE\" (param 2) value must be 0"}},
      {&without, true, true, true, {"[0, 1] Parameter MUTE (param 2) does not exist"}},
      {&withMute, true, true, false,
       {"[0, 1] Parameter MUTE (param 2) exist and should be removed",
        "[0, 1] Parameter \"MUTE\" (param 2) value must be 0"}},
      {&without, true, false, false, {}},
      {nullptr, true, true, true, {}},
  };
  for (const Case& c : cases) {
    std::string report;
    TestAndReport_ParameterValidation(report, c.checkExistence, c.checkValue, c.preset, 2, 0.0, c.mustExist, 1);
    EXPECT_EQ(reportLines(report), c.lines);
  }
}

// The preset with tag 32 prints as sub-preset index 5, and the expected value prints with six
// decimals. With scale 1000000, a difference below the sixth decimal passes (0.7071068 against
// 0.707107) and one in the fifth fails (0.70711). With scale 1, only the exact 0.707107 passes.
TEST_F(ReportRules, ScaledValuesCompareRounded) {
  struct Case {
    double stored;
    int scale;
    bool passes;
  };
  const Case cases[] = {{0.7071068, 1000000, true}, {0.70711, 1000000, false}, {0.7071068, 1, false},
                        {0.707107, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const CQuorAudioPreset preset = makePreset(0, 0, 32, {{138, c.stored}});
    std::string report;
    TestAndReport_ParameterValidation(report, true, true, &preset, 138, 0.707107, true, c.scale);
    EXPECT_EQ(report.empty(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(report, "[0, 0, 5] Parameter \"<Unknown 138>\" (param 138) value must be 0.707107\r\n");
    }
  }
}

// Both directions are checked, but only a's extra id 153 is reported, as missing from b. All of
// b's ids are in a, and a null second preset reports nothing. Tags 4 and 8 print as sub-preset
// indices 2 and 3.
TEST_F(ReportRules, InclusionNamesTheMissingIdWithBothPresets) {
  const CQuorAudioPreset a = makePreset(0, 1, 4, {{27, 0}, {153, 0}}, false, "Off");
  const CQuorAudioPreset b = makePreset(0, 1, 8, {{27, 0}}, false, "Normal");
  std::string report;
  TestAndReport_ParameterInclusive(report, &a, &b);
  TestAndReport_ParameterInclusive(report, &b, &a);
  TestAndReport_ParameterInclusive(report, &a, nullptr);
  EXPECT_EQ(report,
            "[0, 1, 2] Parameter \"LEVELER ACTIVE\" (param 153) exist in preset \"Off\" but not exist in preset "
            "[0, 1, 3] \"Normal\"\r\n");
}

// Two presets at (0, 1, 4) and three at (1, 0, 8) give one line each with their count, while the
// single (1, 0, 0) gives none. Note that these lines print the raw tag, not an index.
TEST_F(ReportRules, DuplicatedModesAndExistence) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 1, 4);
  addPreset(set, 0, 1, 4);
  addPreset(set, 1, 0, 8);
  addPreset(set, 1, 0, 8);
  addPreset(set, 1, 0, 8);
  addPreset(set, 1, 0, 0);
  std::string report;
  TestAndReport_NoDuplcatedModes(report, &set);
  EXPECT_EQ(reportLines(report), (Lines{"[0, 1, 4] has 2 presets for the same output/sound/type combination",
                                        "[1, 0, 8] has 3 presets for the same output/sound/type combination"}));
  report.clear();
  // Count 3 looks for sub-preset indices 0 to 2, the tags 1, 2 and 4, and the set has none of them
  // for (1, 0). All three are reported even though tags 0 and 8 exist. Count 0 checks nothing, and
  // count -1 checks only that the mode's preset exists.
  TestAndReport_TestExistence(report, &set, 1, 0, 3);
  TestAndReport_TestExistence(report, &set, 1, 0, 0);
  TestAndReport_TestExistence(report, &set, 2, 2, -1);
  EXPECT_EQ(reportLines(report), (Lines{"[1, 0, 0] Sub-preset does not exist", "[1, 0, 1] Sub-preset does not exist",
                                        "[1, 0, 2] Sub-preset does not exist", "[2, 2] Preset does not exist"}));
  // A tag mask has 32 bits: a larger count stops there instead of shifting past it.
  report.clear();
  // The result is 31 lines: indices 0 to 31 are checked, and only index 3, tag 8, is present.
  TestAndReport_TestExistence(report, &set, 1, 0, 1000);
  EXPECT_EQ(reportLines(report).size(), 31u);
}

// A nameless id prints as <Unknown 4711>, without quotes in existence lines.
TEST_F(ReportRules, UnknownIdsPrintTheUnknownText) {
  const CQuorAudioPreset preset = makePreset(0, 0, 0, {});
  std::string report;
  TestAndReport_ParameterValidation(report, true, false, &preset, 4711, 0, true, 1);
  EXPECT_EQ(report, "[0, 0] Parameter <Unknown 4711> (param 4711) does not exist\r\n");
}

// One mode (o, 0) with a base preset holding the leveler switch and the Vomb
// leveler sub-presets with the given default flags.
CQuorAudioPresetSet levelerSet(double levelerSwitch, bool offDefault, bool normalDefault, bool midnightDefault,
                               bool withMidnight = true) {
  CQuorAudioPresetSet set;
  // The base carries the switch 153 under test, plus 27 and 154. The Off (4), Normal (8) and
  // Midnight (16) sub-presets carry 153 as 0, 1 and 1, and only Midnight has a different 27.
  addPreset(set, 1, 0, 0, {{153, levelerSwitch}, {27, 0}, {154, -20}});
  addPreset(set, 1, 0, 4, {{153, 0}, {27, 0}}, offDefault);
  addPreset(set, 1, 0, 8, {{153, 1}, {27, 0}}, normalDefault);
  if (withMidnight) addPreset(set, 1, 0, 16, {{153, 1}, {27, -6}}, midnightDefault);
  return set;
}

// The base's 153 decides which sub-preset must be default. Any nonzero value, such as 0.5, counts
// as on: Off must not be default, and exactly one of Normal and Midnight must be. Without Midnight
// no default is demanded. At 0, Off must be default and each of the others that is default gives
// its own line.
TEST_F(ReportRules, LevelerSwitchDecidesTheDefaultSubPreset) {
  struct Case {
    double levelerSwitch;
    bool off, normal, midnight, withMidnight;
    Lines lines;
  };
  const std::string on = "[1, 0] LEVELER ACTIVE (param 153) is 1 then sub-preset ";
  const std::string off = "[1, 0] LEVELER ACTIVE (param 153) is 0 then sub-preset ";
  const Case cases[] = {
      {1, false, true, false, true, {}},
      {0.5, true, false, true, true, {on + "LevelerOff must NOT be set to default"}},
      {1, false, true, true, true, {on + "LevelerNormal OR LevelerMidnight must be set to default (not both)"}},
      {1, false, false, false, true, {on + "LevelerNormal OR LevelerMidnight must be set to default (not both)"}},
      {1, false, false, false, false, {}},
      {0, true, false, false, true, {}},
      {0, false, true, true, true,
       {off + "LevelerOff must be set to default", off + "LevelerNormal must NOT be set to default",
        off + "LevelerMidnight must NOT be set to default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levelerSwitch << c.off << c.normal << c.midnight);
    const CQuorAudioPresetSet set = levelerSet(c.levelerSwitch, c.off, c.normal, c.midnight, c.withMidnight);
    std::string report;
    TestAndReport_Leveler_Vomb(report, &set, 1, 0, 4);
    EXPECT_EQ(reportLines(report), c.lines);
  }
}

// With the last argument at 4 nothing is reported. At 3, Off's 27 of -3 is reported against the
// base's 0, while 154 and 310 may differ and 310 need not be in the base. Normal and Midnight get
// the same extra ids, so no sub-preset lacks one the others hold. Tag 4 prints as index 2.
TEST_F(ReportRules, LevelerOffEqualsTheBaseBelowVersion4) {
  CQuorAudioPresetSet set = levelerSet(1, false, true, false);
  CQuorAudioPreset* levelerOff = set.FindPreset(1, 0, 4);
  levelerOff->AddParameter(27, -3);   // base holds 0
  levelerOff->AddParameter(154, -10); // free
  levelerOff->AddParameter(310, 4);   // free (and not in the base)
  set.FindPreset(1, 0, 8)->AddParameter(154, -10);
  set.FindPreset(1, 0, 8)->AddParameter(310, 4);
  set.FindPreset(1, 0, 16)->AddParameter(154, -10);
  set.FindPreset(1, 0, 16)->AddParameter(310, 4);
  std::string report;
  TestAndReport_Leveler_Vomb(report, &set, 1, 0, 4);
  EXPECT_EQ(report, "");
  TestAndReport_Leveler_Vomb(report, &set, 1, 0, 3);
  EXPECT_EQ(report, "[1, 0, 2] IVOLUME TRIM OUTPUT (param 27) value (=-3) is different than base value (=0)\r\n");
}

// Without 153 in the base, the rule reports only the missing switch. Neither the two defaults nor
// Off's 27 of 5 against the base's 0 produce a line.
TEST_F(ReportRules, LevelerWithoutSwitchStopsAfterItsLine) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 0, 0, {{27, 0}});
  addPreset(set, 0, 0, 4, {{27, 5}, {1, 1}}, true);
  addPreset(set, 0, 0, 8, {}, true);
  std::string report;
  TestAndReport_Leveler_Vomb(report, &set, 0, 0, 3);
  EXPECT_EQ(report, "[0, 0] Parameter LEVELER ACTIVE (param 153) does not exist\r\n");
}

// This variant takes no version or count and uses tags 1 and 2, printed as indices 0 and 1. Its
// difference text reads "then" where the other rule reads "than". Unnamed presets print as "".
// Here tag 1 holds 27 while tag 2 lacks it, and tag 1's 27 of 1 differs from the base's 0.
TEST_F(ReportRules, LevelerRumelkaUsesItsOwnMasksAndTexts) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 2, 0, {{153, 0}, {27, 0}});
  addPreset(set, 0, 2, 1, {{153, 0}, {27, 1}}, false);
  addPreset(set, 0, 2, 2, {{153, 1}}, false);
  std::string report;
  TestAndReport_Leveler_Rumelka(report, &set, 0, 2);
  EXPECT_EQ(reportLines(report),
            (Lines{"[0, 2] LEVELER ACTIVE (param 153) is 0 then sub-preset Off must be set to default",
                   "[0, 2, 0] Parameter \"IVOLUME TRIM OUTPUT\" (param 27) exist in preset \"\" but not exist in "
                   "preset [0, 2, 1] \"\"",
                   "[0, 2, 0] IVOLUME TRIM OUTPUT (param 27) value (=1) is different then base value (=0)"}));
}

// Builds the five ids of one band, 10*band+35 to 10*band+39, with the frequency doubling per band.
// Band 1 gives ids 45 to 49 at 32, and band 10 gives ids 135 to 139 at 16384. The band must be at
// least 1, because band - 1 is used as a shift count.
Params peq2Band(unsigned int band, double q) {
  const double frequency = 32.0 * static_cast<double>(1u << (band - 1));
  return {{10 * band + 35, 0}, {10 * band + 36, frequency}, {10 * band + 37, 0}, {10 * band + 38, q},
          {10 * band + 39, 1}};
}

// The ten bands go into the default sub-preset with tag 32, index 5. The base's 49, which is band
// 1's last id, is reported for removal. Only band 10's Q at id 138 is checked against 0.707107:
// 0.70710678 passes and 0.7072 fails, while the Q values 0.4 and 3.0 of the other bands raise
// nothing.
TEST_F(ReportRules, UserEqVombWantsTheTenBandsInTheDefaultPeq2SubPreset) {
  for (double bandTenQ : {0.70710678, 0.7072}) {
    SCOPED_TRACE(bandTenQ);
    Params eq = {{39, 0}};
    for (unsigned int band = 1; band <= 10; ++band) {
      const Params p = peq2Band(band, band == 1 ? 0.4 : (band == 10 ? bandTenQ : 3.0));
      eq.insert(eq.end(), p.begin(), p.end());
    }
    CQuorAudioPresetSet set;
    addPreset(set, 0, 0, 0, {{49, 1}});
    addPreset(set, 0, 0, 32, eq, true);
    std::string report;
    TestAndReport_UserEQ_Vomb(report, &set, 0, 0);
    Lines expected = {"[0, 0] Parameter <Unknown 49> (param 49) exist and should be removed"};
    if (bandTenQ == 0.7072) expected.push_back("[0, 0, 5] Parameter \"<Unknown 138>\" (param 138) value must be 0.707107");
    EXPECT_EQ(reportLines(report), expected);
  }
}

// This EQ lives in the base preset itself. Bands 1 to 5 have their switch at 1 and fixed
// frequencies of 64, 128, 512, 2048 and 8192. Bands 6 to 10 hold only their switch, at 0. The ids
// are inserted out of order, so order does not matter. Afterwards, band 4's frequency id 76 set to
// 2000 and band 10's deleted switch 139 each give one line.
TEST_F(ReportRules, UserEqRumelkaFixedFiveBands) {
  Params base;
  const double frequencies[] = {64, 128, 512, 2048, 8192};
  for (unsigned int band = 1; band <= 5; ++band) {
    base.insert(base.end(), {{10 * band + 39, 1}, {10 * band + 35, 0}, {10 * band + 36, frequencies[band - 1]},
                             {10 * band + 38, 3}, {10 * band + 37, 0}});
  }
  for (unsigned int band = 6; band <= 10; ++band) base.push_back({10 * band + 39, 0});
  CQuorAudioPresetSet set;
  addPreset(set, 2, 0, 0, base);
  std::string report;
  TestAndReport_UserEQ_Rumelka(report, &set, 2, 0);
  EXPECT_EQ(report, "");
  set.FindPreset(2, 0, 0)->AddParameter(76, 2000);
  set.FindPreset(2, 0, 0)->DeleteParameterByQAIndex(139);
  TestAndReport_UserEQ_Rumelka(report, &set, 2, 0);
  EXPECT_EQ(reportLines(report), (Lines{"[2, 0] Parameter \"<Unknown 76>\" (param 76) value must be 2048",
                                        "[2, 0] Parameter <Unknown 139> (param 139) does not exist"}));
}

// From output mode 1 on, the VolumeOff sub-preset (tag 2, index 1) must hold exactly the seven ids
// in full, with those values. At mode 0 only the default rule applies. A base id 20 of 0 requires
// VolumeOff to be default, and the per-id lines come before the count line and the default line.
TEST_F(ReportRules, VolumeOffChecksCountsAndValuesFromOutputMode1On) {
  const Params full = {{20, 1}, {14, 0}, {15, -80}, {16, 0}, {17, -140}, {19, 1}, {33, 1}};
  for (int outputMode : {0, 1}) {
    SCOPED_TRACE(outputMode);
    CQuorAudioPresetSet set;
    addPreset(set, outputMode, 0, 0, {{20, 0}});
    addPreset(set, outputMode, 0, 2, {{20, 1}, {14, 0}, {15, -70}}, false);
    std::string report;
    TestAndReport_VolumeOff_Vomb(report, &set, outputMode, 0);
    const std::string mode = outputMode == 0 ? "[0, 0" : "[1, 0";
    Lines expected;
    if (outputMode > 0) {
      expected = {mode + ", 1] Parameter \"<Unknown 15>\" (param 15) value must be -80",
                  mode + ", 1] Parameter <Unknown 16> (param 16) does not exist",
                  mode + ", 1] Parameter IVOLUME GATE (param 17) does not exist",
                  mode + ", 1] Parameter <Unknown 19> (param 19) does not exist",
                  mode + ", 1] Parameter <Unknown 33> (param 33) does not exist",
                  mode + ", 1] VolumeOff sub-preset must have exactly 7 parameters"};
    }
    expected.push_back(mode + "] IVOLUME ACTIVE (param 20) is 0 then sub-preset VolumeOff must be set to default");
    EXPECT_EQ(reportLines(report), expected);

    CQuorAudioPresetSet good;
    addPreset(good, outputMode, 0, 0, {{20, 1}});
    addPreset(good, outputMode, 0, 2, full, false);
    report.clear();
    TestAndReport_VolumeOff_Vomb(report, &good, outputMode, 0);
    EXPECT_EQ(report, "");
  }
  // Without a base preset the rule says nothing, even for a default VolumeOff.
  CQuorAudioPresetSet orphan;
  addPreset(orphan, 1, 0, 2, {}, true);
  std::string report;
  TestAndReport_VolumeOff_Vomb(report, &orphan, 1, 0);
  EXPECT_EQ(report, "");
}

// MasterOff (tag 1, index 0) must not be default. Its 154 and 310 must match the base, and 310 is
// reported as 4 against 2. Its 155 may differ, here 9 against 3.
TEST_F(ReportRules, MasterOffKeepsTheBaseLevelerTargetAndMakeup) {
  CQuorAudioPresetSet set;
  addPreset(set, 0, 3, 0, {{154, -20}, {155, 3}, {310, 2}});
  addPreset(set, 0, 3, 1, {{154, -20}, {155, 9}, {310, 4}}, true);
  std::string report;
  TestAndReport_MasterOff_Vomb(report, &set, 0, 3);
  EXPECT_EQ(reportLines(report),
            (Lines{"[0, 3, 0] must NOT be set to default",
                   "[0, 3, 0] LEVELER MAKEUP (param 310) value (=4) is different than base value (=2)"}));
  // From output mode 1 on the nine effect switches must be 0.
  CQuorAudioPresetSet later;
  // This set has no base preset, and of the nine switches only 153, which is 1, is reported.
  addPreset(later, 1, 0, 1, {{1, 0}, {6, 0}, {9, 0}, {13, 0}, {20, 0}, {21, 0}, {30, 0}, {150, 0}, {153, 1}});
  report.clear();
  TestAndReport_MasterOff_Vomb(report, &later, 1, 0);
  EXPECT_EQ(report, "[1, 0, 0] Parameter \"LEVELER ACTIVE\" (param 153) value must be 0\r\n");
}

// Every rule returns without writing for a null set, so the report stays empty.
TEST_F(ReportRules, NullSetsCheckNothing) {
  std::string report;
  TestAndReport_NoDuplcatedModes(report, nullptr);
  TestAndReport_TestExistence(report, nullptr, 0, 0, 3);
  TestAndReport_Leveler_Vomb(report, nullptr, 0, 0, 3);
  TestAndReport_Leveler_Rumelka(report, nullptr, 0, 0);
  TestAndReport_UserEQ_Rumelka(report, nullptr, 0, 0);
  TestAndReport_UserEQ_Vomb(report, nullptr, 0, 0);
  TestAndReport_VolumeOff_Vomb(report, nullptr, 0, 0);
  TestAndReport_MasterOff_Vomb(report, nullptr, 0, 0);
  TestAndReport_MasterOff_CompareLevelerRangeAndTargetWithMainOnes(report, nullptr, 0, 0);
  EXPECT_EQ(report, "");
}

}  // namespace
