// Edition rule sets: each runs the rules of one OEM edition over the loaded set,
// in a fixed order, and answers the report text (empty when the set passes).
#include <algorithm>
#include <cctype>
#include <set>

#include "preset_report_rules.h"
#include "preset_set.h"
#include "preset_validation.h"

namespace {

// Parameter ids used by the edition rule sets; kBypassAll and kQuorHfActive hold the same ids as
// in preset_report_rules.cpp.
constexpr unsigned int kBypassAll = 1;
constexpr unsigned int kMute = 2;
constexpr unsigned int kIVolumeLevelerSelect = 26;
constexpr unsigned int kDiscreteEqMode = 174;
constexpr unsigned int kEchoCancellerSupport = 175;
constexpr unsigned int kIVolumeCeiling = 176;
constexpr unsigned int kSurroundUpmixActive = 177;
constexpr unsigned int kMultibandActive = 180;
constexpr unsigned int kDeesserActive = 1006;
constexpr unsigned int kBeamformingActive = 1005;
constexpr unsigned int kCnsEnvironmentActive = 1034;
constexpr unsigned int kBeamformingSelect = 1063;
constexpr unsigned int kKeyboardActive = 1126;
constexpr unsigned int kQuorHfActive = 9;

// Values compared against m_nProductType: QuorAudio editions expect kProductQuorAudio, voice
// editions kProductQuorVoicePro.
constexpr int kProductQuorAudio = 0;
constexpr int kProductQuorVoicePro = 3;

// This version answers false for null, which TestRumelka relies on when a base preset is missing.
bool isDefault(const CQuorAudioPreset* preset) { return preset != nullptr && (preset->m_nFlags & 1u) != 0; }

void muteRule(std::string& report, const CQuorAudioPreset* preset) {
  // Value-only check: a preset without kMute passes silently, and one that has it must hold 0.
  TestAndReport_ParameterValidation(report, false, true, preset, kMute, 0.0, true, 1);
}

void muteRuleForAll(std::string& report, const CQuorAudioPresetSet& set) {
  // Covers base presets and sub-presets alike, in list order, skipping null entries.
  for (const auto& preset : set.m_Presets) {
    if (preset) muteRule(report, preset.get());
  }
}

// Inclusion in both directions means a and b must hold the same set of ids. Values are not
// compared, and a null on either side checks nothing.
void inclusionBothWays(std::string& report, const CQuorAudioPreset* a, const CQuorAudioPreset* b) {
  TestAndReport_ParameterInclusive(report, a, b);
  TestAndReport_ParameterInclusive(report, b, a);
}

// The MasterOff sub-presets of output mode 0 share one parameter set.
void masterOffSharesParameters(std::string& report, const CQuorAudioPresetSet& set, int soundModes) {
  // Sound mode 0's MasterOff is the reference, and each later sound mode with a MasterOff is
  // compared against it. Missing ones are skipped, and without the reference nothing is checked.
  const CQuorAudioPreset* first = set.FindPreset(0, 0, 1);
  if (first == nullptr) return;
  for (int s = 1; s < soundModes; ++s) {
    if (const CQuorAudioPreset* other = set.FindPreset(0, s, 1)) inclusionBothWays(report, first, other);
  }
}

// Per-mode Vomb rules in fixed order: MasterOff, VolumeOff, leveler, user EQ. The leveler rule
// gets m_nVersionMajor, so its Off-versus-base comparison only runs below major version 4.
void modeRules(std::string& report, const CQuorAudioPresetSet& set, int o, int s) {
  TestAndReport_MasterOff_Vomb(report, &set, o, s);
  TestAndReport_VolumeOff_Vomb(report, &set, o, s);
  TestAndReport_Leveler_Vomb(report, &set, o, s, set.m_nVersionMajor);
  TestAndReport_UserEQ_Vomb(report, &set, o, s);
}

// defaults counts base presets flagged default in one output mode. A count of 0 writes the first
// line, 2 or more writes the second, and exactly 1 writes nothing.
void singleDefaultPerOutputMode(std::string& report, int o, int defaults) {
  TestAndReport(report, defaults != 0, "[%d, x] Default flag was not defined to any of the sound modes", o);
  TestAndReport(report, defaults <= 1, "[%d, x] Default flag was defined to more than one sound mode", o);
}

void productIsQuorAudio(std::string& report, const CQuorAudioPresetSet& set) {
  TestAndReport(report, set.m_nProductType == kProductQuorAudio, "Product Type should be \"QuorAudio\"");
}

// Shared by the Vomb4 and Vomb5 render sets, both of which require major version 4. version5 adds
// the kSurroundUpmixActive rule and flips the last flag passed to Test_PresetsGeneralInfo.
std::string vombRender(CQuorAudioPresetSet& set, bool version5) {
  std::string report;
  productIsQuorAudio(report, set);
  TestAndReport(report, set.m_nVersionMajor == 4, "Product Version should be 4.x");
  TestAndReport_NoDuplcatedModes(report, &set);
  static const char* const kNames[] = {"Movies", "Music", "Voice", "Gaming", "QuorSense"};
  static const char* const kNameScopes[] = {"*|0|0", "*|1|0", "*|2|0", "*|3|0", "*|4|0"};
  for (int i = 0; i < 5; ++i) set.Test_Name(report, kNameScopes[i], kNames[i]);

  // Seven output modes by five sound modes. Each mode's base and sub-presets 1 through 32 must
  // exist, and the existence lines are written even when a missing base then skips the per-mode
  // rules and the default count.
  for (int o = 0; o <= 6; ++o) {
    int defaults = 0;
    for (int s = 0; s <= 4; ++s) {
      TestAndReport_TestExistence(report, &set, o, s, 6);
      const CQuorAudioPreset* base = set.FindPreset(o, s, 0);
      if (base == nullptr) continue;
      modeRules(report, set, o, s);
      if (isDefault(base)) ++defaults;
      double ceiling = 0.0;
      // A negative kIVolumeCeiling in base requires the parameter in the leveler sub-presets 4, 8
      // and 16. Only existence is checked, and a missing sub-preset is passed as null and so
      // checks nothing.
      if (base->GetParameterByQAIndex(kIVolumeCeiling, ceiling) && ceiling < 0.0) {
        for (unsigned int mask : {4u, 8u, 16u}) {
          TestAndReport_ParameterValidation(report, true, false, set.FindPreset(o, s, mask), kIVolumeCeiling, 0.0,
                                            true, 1);
        }
      }
    }
    singleDefaultPerOutputMode(report, o, defaults);
  }
  // Set-wide rules run after the per-mode loop, so their lines follow all per-mode lines.
  muteRuleForAll(report, set);
  masterOffSharesParameters(report, set, 5);
  set.Test_PresetsGeneralInfo(report, "*|*|*", static_cast<int>(set.m_nProductType), set.m_nVersionMajor, true, true,
                              !version5);
  set.Test_Parameter(report, "*|*|*", 0, 1, kEchoCancellerSupport, 0, 1);
  set.Test_SubTypeParametersWithBase(report, "*|*|0,3-4|27", 0);
  set.Test_SubTypeParametersWithBase(report, "0|*|0,5|27", 9);
  set.Test_SubTypeParametersWithBase(report, "1-6|*|0,5|27", 6);
  set.Test_SubTypeLevelerNormalParameter(report, "*|*|0,4|17", -80);
  set.Test_Parameters_Exact2(report, "*|*|3-5", -1);
  set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 0, true, false);
  set.Test_DefaultSubType_ParamCompare(report, "*|*|0,2|20", 1, true, true);
  set.Test_Parameter(report, "*|*|0", 1, 1, kIVolumeLevelerSelect, 0, 1);
  set.Test_Parameter(report, "*|*|1", 1, 1, kMultibandActive, 0, 1);
  if (version5) set.Test_Parameter(report, "*|*|1", 1, 1, kSurroundUpmixActive, 0, 1);
  return report;
}

// The opening every voice rule set shares; the capture editions also pin the
// minor version.
void voiceOpening(std::string& report, CQuorAudioPresetSet& set, int major, bool checkMinor) {
  TestAndReport_NoDuplcatedModes(report, &set);
  set.Test_ProductType(report, kProductQuorVoicePro);
  set.Test_ProductVersion(report, major, -1, -1);
  if (checkMinor) set.Test_ProductVersion(report, -1, 0, -1);
  set.Test_DefaultSingle(report, "*|*|0");
}

// second selects the Capture2 rules: major version 2 instead of 1, no parameter count rule, no
// default rule for "*|0|3", no keyboard rules, and three Test_SubTypeParametersWithBase checks at
// the end.
std::string voiceCapture(CQuorAudioPresetSet& set, bool second) {
  std::string report;
  voiceOpening(report, set, second ? 2 : 1, true);
  if (!second) set.Test_ParameterCount(report, "0|*|3-5", 3);
  set.Test_PresetsGeneralInfo(report, "*|*|*", static_cast<int>(set.m_nProductType), 0, false, false, true);
  set.Test_Existense(report, "0-1|0-2|0-3");
  set.Test_Name(report, "*|0|0", "Private Chat");
  set.Test_Name(report, "*|1|0", "Conference Call");
  set.Test_Name(report, "*|2|0", "Noisy Background");

  set.Test_Default(report, "*|*|2", false);
  set.Test_Default(report, "*|0|0", true);
  if (!second) set.Test_Default(report, "*|0|3", true);
  set.Test_Default(report, "*|0|4", false);
  set.Test_Default(report, "*|1|0", false);
  set.Test_Default(report, "*|1|3", false);
  set.Test_Default(report, "*|1|4", true);
  set.Test_Default(report, "*|2|0", false);
  set.Test_Default(report, "*|2|3", true);
  set.Test_Default(report, "*|2|4", false);

  set.Test_Parameter(report, "0|*|3-4", 1, 1, kBeamformingActive, 1, 1);
  set.Test_Parameter(report, "0|*|*", 0, 1, kDeesserActive, 0, 1);
  set.Test_Parameter(report, "1|*|*", 0, 1, kBeamformingActive, 0, 1);
  set.Test_Parameter(report, "*|*|1", 1, 1, kCnsEnvironmentActive, 0, 1);
  if (!second && set.m_nVersionMajor >= 2) {
    set.Test_Parameter(report, "0|*|*", 0, 1, kKeyboardActive, 1, 1);
    set.Test_Parameter(report, "1|*|*", 0, 1, kKeyboardActive, 0, 1);
  }
  static const CPresetParameterInfo kCaptureList[] = {{1, 1, 1002, 0}, {1, 1, 1003, 0}, {1, 1, 1005, 0}};
  set.Test_Parameter(report, "*|*|1-2", kCaptureList, 3);
  set.Test_Parameter(report, "*|0,2|0", 1, 1, kBeamformingSelect, 0, 1);
  set.Test_Parameter(report, "*|1|0", 1, 1, kBeamformingSelect, 1, 1);
  if (second) {
    set.Test_SubTypeParametersWithBase(report, "0|0|0,3|1005,1051-1062,1064-1066", 0);
    set.Test_SubTypeParametersWithBase(report, "0|1|0,4|1005,1051-1062,1064-1066", 0);
    set.Test_SubTypeParametersWithBase(report, "0|2|0,3|1005,1051-1062,1064-1066", 0);
  }
  return report;
}

}  // namespace

// A version 3 QuorAudio edition with five fixed base presets. Each kBases entry carries its mode
// and exact message texts, and mustBeDefault is set only for the Headphones and External Speakers
// bases.
std::string CQuorAudioPresetSet::TestRumelka() {
  std::string report;
  productIsQuorAudio(report, *this);
  TestAndReport(report, m_nVersionMajor == 3, "Product Version should be 3.x");

  struct BasePreset {
    int outputMode, soundMode;
    const char* missing;
    const char* name;
    const char* nameMismatch;
    const char* mustBeDefault;  // null: no default requirement of its own
  };
  static const BasePreset kBases[] = {
      {0, 0, "[0, 0] Movie preset does not exists", "Movie", "[0, 0] Preset name mismatch, should be \"Movie\"", nullptr},
      {0, 1, "[0, 1] Music preset does not exists", "Music", "[0, 1] Preset name mismatch, should be \"Music\"", nullptr},
      {0, 2, "[0, 2] Web preset does not exists", "Web", "[0, 2] Preset name mismatch, should be \"Web\"", nullptr},
      {1, 0, "[1, 0] Headphones preset does not exists", "Headphones",
       "[1, 0] Preset name mismatch, should be \"Headphones\"", "[1, 0] Headphones preset must be set as default"},
      {2, 0, "[2, 0] External Speakers preset does not exists", "External Speakers",
       "[2, 0] Preset name mismatch, should be \"External Speakers\"",
       "[2, 0] External Speakers preset must be set as default"},
  };
  // found keeps the first pass's lookups for the name checks, default checks and default count;
  // entries stay null for missing bases.
  const CQuorAudioPreset* found[std::size(kBases)] = {};
  for (std::size_t i = 0; i < std::size(kBases); ++i) {
    found[i] = FindPreset(kBases[i].outputMode, kBases[i].soundMode, 0);
    TestAndReport(report, found[i] != nullptr, "%s", kBases[i].missing);
  }
  // Only existing bases are checked here, since a missing one was reported in the first pass; the
  // name comparison is exact and case sensitive.
  for (std::size_t i = 0; i < std::size(kBases); ++i) {
    if (found[i] == nullptr) continue;
    TestAndReport(report, found[i]->m_strName == kBases[i].name, "%s", kBases[i].nameMismatch);
    if (kBases[i].mustBeDefault) TestAndReport(report, isDefault(found[i]), "%s", kBases[i].mustBeDefault);
  }
  // Only the three output mode 0 bases count, and a missing one counts as not default. Example:
  // Movie and Web both default gives 2 and the "more than one" line.
  const int defaults = (isDefault(found[0]) ? 1 : 0) + (isDefault(found[1]) ? 1 : 0) + (isDefault(found[2]) ? 1 : 0);
  TestAndReport(report, defaults != 0, "[0, x] Default flag was not defined to any of the sound modes");
  TestAndReport(report, defaults <= 1, "[0, x] Default flag was defined to more than one preset");
  TestAndReport_NoDuplcatedModes(report, this);
  // Each base needs sub-presets 1, 2 and 4, the Off, Normal and Midnight masks of the Rumelka
  // leveler table.
  for (const BasePreset& base : kBases) {
    for (int bit = 0; bit < 3; ++bit) {
      TestAndReport(report, FindPreset(base.outputMode, base.soundMode, 1u << bit) != nullptr,
                    "[%d, %d, %d] Sub-preset does not exist", base.outputMode, base.soundMode, bit);
    }
  }
  // Leveler, mute and user EQ rules follow in that order; each rule skips a missing base itself.
  for (const BasePreset& base : kBases) TestAndReport_Leveler_Rumelka(report, this, base.outputMode, base.soundMode);
  muteRuleForAll(report, *this);
  for (const BasePreset& base : kBases) TestAndReport_UserEQ_Rumelka(report, this, base.outputMode, base.soundMode);
  return report;
}

// Shared by TestVomb3 and TestIvra. For each output mode below outputModes it checks existence,
// runs the per-mode Vomb rules and counts defaults. Then each preset gets the mute rule and the
// kBypassAll rule, and MasterOff parameter sets are compared across sound modes.
std::string CQuorAudioPresetSet::Ivra_Vomb3_CommmonRules(int outputModes, int soundModes, int subTypes) {
  std::string report;
  TestAndReport_NoDuplcatedModes(report, this);
  for (int o = 0; o < outputModes; ++o) {
    int defaults = 0;
    for (int s = 0; s < soundModes; ++s) {
      TestAndReport_TestExistence(report, this, o, s, subTypes);
      const CQuorAudioPreset* base = FindPreset(o, s, 0);
      if (base == nullptr) continue;
      modeRules(report, *this, o, s);
      if (isDefault(base)) ++defaults;
    }
    singleDefaultPerOutputMode(report, o, defaults);
  }
  for (const auto& preset : m_Presets) {
    if (!preset) continue;
    muteRule(report, preset.get());
    // Existence and value are both checked, so a preset without kBypassAll is reported, unlike one
    // without kMute.
    TestAndReport_ParameterValidation(report, true, true, preset.get(), kBypassAll, 0.0, true, 1);
  }
  masterOffSharesParameters(report, *this, soundModes);
  return report;
}

std::string CQuorAudioPresetSet::TestVomb3() {
  std::string report;
  productIsQuorAudio(report, *this);
  TestAndReport(report, m_nVersionMajor == 3, "Product Version should be 3.x");
  Test_Parameter(report, "*|*|0", 1, 1, kIVolumeLevelerSelect, 0, 1);
  // Product and version lines come first, and the common rules' report is appended after them.
  // With 6 sub-types, masks 1 through 32 must exist.
  report += Ivra_Vomb3_CommmonRules(7, 4, 6);
  return report;
}

std::string CQuorAudioPresetSet::TestIvra(unsigned int variant) {
  std::string report;
  productIsQuorAudio(report, *this);
  TestAndReport(report, m_nVersionMajor == 3, "Product Version should be 3");
  report += Ivra_Vomb3_CommmonRules(7, 5, 5);
  // Variants 0, 3 and 4 pair sound modes 4 and 5; any other variant pairs 3 and 4. For each output
  // mode and mask 0 through 4, the two presets must hold the same ids when both exist, and a pair
  // with one missing is skipped.
  const bool laterPair = variant == 0 || variant == 3 || variant == 4;
  const int a = laterPair ? 4 : 3;
  const int b = laterPair ? 5 : 4;
  for (int o = 0; o <= 6; ++o) {
    for (unsigned int mask = 0; mask <= 4; ++mask) {
      const CQuorAudioPreset* first = FindPreset(o, a, mask);
      const CQuorAudioPreset* second = FindPreset(o, b, mask);
      if (first && second) inclusionBothWays(report, first, second);
    }
  }
  report += TestIvraSoundModeNames(5, variant == 3 || variant == 4);
  return report;
}

// Compares the upper-cased names of output mode 0's base presets with one of two fixed lists. Each
// match is erased from expected, so a name outside the list, or one already used by an earlier
// sound mode, fails. Names left over are reported as missing. Example: two bases both named Music
// report the second as unwanted and no missing MUSIC line.
std::string CQuorAudioPresetSet::TestIvraSoundModeNames(int soundModes, bool alternative) {
  std::string report;
  std::set<std::string> expected =
      alternative ? std::set<std::string>{"WAR ROOM", "SOUNDSCAPE", "BATTLEFIELD", "ACTION", "MULTIMEDIA"}
                  : std::set<std::string>{"MOVIES", "MUSIC", "GAMING", "SPEECH", "RECORDING"};
  // An empty preset list returns an empty report with no missing-name lines, while a non-empty
  // list with no matching base reports all five.
  if (m_Presets.empty()) return report;
  for (int s = 0; s < soundModes; ++s) {
    const CQuorAudioPreset* base = FindPreset(0, s, 0);
    if (base == nullptr) continue;
    std::string upper = base->m_strName;
    // std::toupper gets the byte as unsigned char, because a negative char value is undefined
    // input for it.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool wanted = expected.erase(upper) != 0;
    TestAndReport(report, wanted, "%s (index =%d) preset name should not be present in the preset file.",
                  upper.c_str(), s);
  }
  for (const std::string& missing : expected) {
    TestAndReport(report, false, "%s preset name is not be present in the preset file.", missing.c_str());
  }
  return report;
}

std::string CQuorAudioPresetSet::TestVomb4_Render() { return vombRender(*this, false); }

std::string CQuorAudioPresetSet::TestVomb5_Render() { return vombRender(*this, true); }

std::string CQuorAudioPresetSet::TestDiscreteEQ() {
  std::string report;
  // Only presets whose kDiscreteEqMode is absent or 0 are checked; a nonzero mode skips the
  // preset.
  for (const auto& preset : m_Presets) {
    if (!preset) continue;
    double mode = 0.0;
    if (preset->GetParameterByQAIndex(kDiscreteEqMode, mode) && mode != 0.0) continue;
    const std::string prefix = DisplayPresetPrefix(preset.get());
    for (int band = 1; band <= 10; ++band) {
      // Left band: type, frequency, gain, Q, active from 10k + 30; right from 10k + 330.
      const auto left = static_cast<unsigned int>(10 * band + 30);
      // Example for band 2: left ids 50 to 54, right ids 350 to 354, with active at offset 4 (54
      // and 354).
      const unsigned int right = left + 300;
      double leftActive = 0.0;
      double rightActive = 0.0;
      // A band is skipped when either active flag is missing.
      if (!preset->GetParameterByQAIndex(left + 4, leftActive) || !preset->GetParameterByQAIndex(right + 4, rightActive)) {
        continue;
      }
      TestAndReport(report, leftActive == rightActive,
                    "%s Non-discrete mode EQ band #%d, [Active] is different between Left and Right", prefix.c_str(),
                    band);
      // Two inactive sides skip the field checks. If only one side is active, the mismatch line is
      // written and the fields are still compared.
      if (leftActive == 0.0 && rightActive == 0.0) continue;
      static const char* const kFields[] = {
          "%s Non-discrete mode EQ band #%d, [Type] is different between Left and Right",
          "%s Non-discrete mode EQ band #%d, [Freq] is different between Left and Right",
          "%s Non-discrete mode EQ band #%d, [Gain] is different between Left and Right",
          "%s Non-discrete mode EQ band #%d, [Q] is different between Left and Right",
      };
      // Field offsets 0 to 3 follow kFields: type, frequency, gain, Q. A field missing on either
      // side is skipped.
      for (unsigned int field = 0; field < 4; ++field) {
        double l = 0.0;
        double r = 0.0;
        if (!preset->GetParameterByQAIndex(left + field, l) || !preset->GetParameterByQAIndex(right + field, r)) continue;
        TestAndReport(report, l == r, std::string(kFields[field]), prefix.c_str(), band);
      }
    }
  }
  return report;
}

std::string CQuorAudioPresetSet::TestVombQVP_Capture() { return voiceCapture(*this, false); }

std::string CQuorAudioPresetSet::TestVombQVP_Capture2() { return voiceCapture(*this, true); }

std::string CQuorAudioPresetSet::TestVombQVP_Render() {
  std::string report;
  // Opens like the capture sets but expects major version 1 and skips the minor version check.
  voiceOpening(report, *this, 1, false);
  Test_PresetsGeneralInfo(report, "*|*|*", static_cast<int>(m_nProductType), 0, false, true, false);
  Test_Existense(report, "0-1|0-2|0-3");
  Test_Name(report, "*|0|0", "Video");
  Test_Name(report, "*|1|0", "Music");
  Test_Name(report, "*|2|0", "Voice");
  Test_Default(report, "*|*|2", false);
  Test_Parameter(report, "*|*|1", 0, 1, kQuorHfActive, 0, 1);
  Test_Parameter(report, "0|*|*", 0, 1, kDeesserActive, 0, 1);
  Test_Parameter(report, "1|*|*", 0, 1, kBeamformingActive, 0, 1);
  Test_Parameter(report, "0|*|*", 0, 1, kEchoCancellerSupport, 1, 1);
  static const CPresetParameterInfo kRenderList[] = {{0, 1, 150, 0}, {0, 1, 13, 0}};
  Test_Parameter(report, "*|*|*", kRenderList, 2);
  Test_SubTypeParametersWithBase(report, "*|*|0,3-4|27", 0);
  Test_SubTypeParametersWithBase(report, "0|*|0,5|27", 9);
  Test_SubTypeParametersWithBase(report, "1-6|*|0,5|27", 6);
  Test_SubTypeLevelerNormalParameter(report, "*|*|0,4|17", -80);
  Test_Parameters_Exact(report, "*|*|3-5|27, 153");
  Test_Parameters_Exact2(report, "*|*|3-5", -1);
  Test_Compare_Default_SubType_Parameters_With_Base(report, "*|*|0, 3-5");
  Test_LevelerOff_SubType(report, "*|*|0, 3|153");
  // Output modes 0 and 1 by sound modes 0 to 2. Each mode needs its base and sub-presets 1, 2, 4
  // and 8, and a mode with a base also has its MasterOff leveler target and makeup compared with
  // base.
  for (int o = 0; o <= 1; ++o) {
    for (int s = 0; s <= 2; ++s) {
      TestAndReport_TestExistence(report, this, o, s, 4);
      if (FindPreset(o, s, 0) != nullptr) TestAndReport_MasterOff_CompareLevelerRangeAndTargetWithMainOnes(report, this, o, s);
    }
  }
  Test_Parameter(report, "*|*|0", 1, 1, kIVolumeLevelerSelect, 0, 1);
  Test_Parameter(report, "*|*|1", 1, 1, kMultibandActive, 0, 1);
  return report;
}
