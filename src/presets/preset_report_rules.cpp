/*
 * Implements the reporting rules declared in preset_report_rules.h over CQuorAudioPresetSet and
 * CQuorAudioPreset. Presets are located by (output mode, sound mode, tag mask) through FindPreset,
 * and values are read through GetParameterByQAIndex. Every check goes through TestAndReport with a
 * pass flag and a printf-style format, so the report string passed in is the only state the rules
 * share and its lines follow call order. The two generic primitives,
 * TestAndReport_ParameterValidation and TestAndReport_ParameterInclusive, back the edition rules.
 * The anonymous helpers requireValue, requirePresence and requireAbsence wrap the first, and
 * levelerRule drives both from a per-edition table of masks and message texts.
 */
#include "preset_report_rules.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "preset_helpers.h"
#include "preset_set.h"
#include "preset_validation.h"

namespace {

// Parameter ids read by the rules below; each is passed straight to GetParameterByQAIndex, and to
// GetParameterName for the printed text.
constexpr unsigned int kBypassAll = 1;
constexpr unsigned int kQuorBassActive = 6;
constexpr unsigned int kQuorHfActive = 9;
constexpr unsigned int kQuor3dActive = 13;
constexpr unsigned int kIVolumeGain = 14;
constexpr unsigned int kIVolumeDynamic = 15;
constexpr unsigned int kIVolumeLowLevelGain = 16;
constexpr unsigned int kIVolumeGate = 17;
constexpr unsigned int kIVolumeHardKnee = 19;
constexpr unsigned int kIVolumeActive = 20;
constexpr unsigned int kIPeqActive = 21;
constexpr unsigned int kAeqActive = 30;
constexpr unsigned int kIVolumeRangeFactor = 33;
constexpr unsigned int kIPeq2Active = 39;
constexpr unsigned int kCenterActive = 150;
constexpr unsigned int kLevelerActive = 153;
constexpr unsigned int kLevelerTarget = 154;
constexpr unsigned int kLevelerCurve = 156;
constexpr unsigned int kLevelerMakeup = 310;

// User EQ band k (1..10) owns five ids from 10k + 35.
constexpr unsigned int peq2Type(unsigned int band) { return 10 * band + 35; }
constexpr unsigned int peq2Frequency(unsigned int band) { return 10 * band + 36; }
constexpr unsigned int peq2Gain(unsigned int band) { return 10 * band + 37; }
constexpr unsigned int peq2Q(unsigned int band) { return 10 * band + 38; }
constexpr unsigned int peq2Active(unsigned int band) { return 10 * band + 39; }

// Bit 0 of m_nFlags marks a preset as default; the pointer is dereferenced directly, and the
// callers here test it first.
bool isDefault(const CQuorAudioPreset* preset) { return (preset->m_nFlags & 1u) != 0; }

std::string name(unsigned int id) { return GetParameterName(id, true); }

// The parameter must exist and equal value (exact comparison).
void requireValue(std::string& report, const CQuorAudioPreset* preset, unsigned int id, double value,
                  int scale = 1) {
  // Existence and value are both checked, so a missing id yields a single "does not exist" line
  // and no value line; a scale above 1 switches to rounded comparison.
  TestAndReport_ParameterValidation(report, true, true, preset, id, value, true, scale);
}

void requirePresence(std::string& report, const CQuorAudioPreset* preset, unsigned int id) {
  // Existence only; the value argument is ignored because checkValue is false.
  TestAndReport_ParameterValidation(report, true, false, preset, id, 0.0, true, 1);
}

void requireAbsence(std::string& report, const CQuorAudioPreset* preset, unsigned int id) {
  // Writes a line when the id is present; an absent id passes.
  TestAndReport_ParameterValidation(report, true, false, preset, id, 0.0, false, 1);
}

// The texts of the three leveler sub-presets and of the comparison line differ
// between the editions; the rule is the same.
struct LevelerEdition {
  // Tag masks of the Off, Normal and Midnight sub-presets: 4, 8 and 16 for Vomb, 1, 2 and 4 for
  // Rumelka.
  unsigned int offMask, normalMask, midnightMask;
  // The five rule formats each take output mode, sound mode, switch name and switch id in that
  // order, matching the line lambda in levelerRule.
  const char* offDefault;
  const char* normalNotDefault;
  const char* midnightNotDefault;
  const char* offNotDefault;
  const char* oneOfNormalMidnight;
  // Takes the Off preset prefix, parameter name, id, Off value and base value.
  const char* comparison;
};

const LevelerEdition kVomb = {
    4,
    8,
    16,
    "[%d, %d] %s (param %d) is 0 then sub-preset LevelerOff must be set to default",
    "[%d, %d] %s (param %d) is 0 then sub-preset LevelerNormal must NOT be set to default",
    "[%d, %d] %s (param %d) is 0 then sub-preset LevelerMidnight must NOT be set to default",
    "[%d, %d] %s (param %d) is 1 then sub-preset LevelerOff must NOT be set to default",
    "[%d, %d] %s (param %d) is 1 then sub-preset LevelerNormal OR LevelerMidnight must be set to default (not both)",
    "%s %s (param %d) value (=%g) is different than base value (=%g)",
};

const LevelerEdition kRumelka = {
    1,
    2,
    4,
    "[%d, %d] %s (param %d) is 0 then sub-preset Off must be set to default",
    "[%d, %d] %s (param %d) is 0 then sub-preset Normal must NOT be set to default",
    "[%d, %d] %s (param %d) is 0 then sub-preset Midnight must NOT be set to default",
    "[%d, %d] %s (param %d) is 1 then sub-preset Off must NOT be set to default",
    "[%d, %d] %s (param %d) is 1 then sub-preset Normal OR Midnight must be set to default (not both)",
    "%s %s (param %d) value (=%g) is different then base value (=%g)",
};

// Checks one mode's leveler sub-presets against the kLevelerActive switch of its base preset. With
// the switch at 0, Off must be default and Normal and Midnight must not be. With it nonzero, Off
// must not be default and exactly one of Normal and Midnight must be.
void levelerRule(std::string& report, const CQuorAudioPresetSet* set, int o, int s, bool compareOffWithBase,
                 const LevelerEdition& edition) {
  if (set == nullptr) return;
  const CQuorAudioPreset* base = set->FindPreset(o, s, 0);
  if (base == nullptr) return;
  double switchValue = 0.0;
  const bool hasSwitch = base->GetParameterByQAIndex(kLevelerActive, switchValue);
  // The presence line is written even when the switch is missing, but the sub-preset rules need
  // its value and so stop there.
  requirePresence(report, base, kLevelerActive);
  if (!hasSwitch) return;

  const CQuorAudioPreset* off = set->FindPreset(o, s, edition.offMask);
  const CQuorAudioPreset* normal = set->FindPreset(o, s, edition.normalMask);
  const CQuorAudioPreset* midnight = set->FindPreset(o, s, edition.midnightMask);
  const std::string switchName = name(kLevelerActive);
  const int id = static_cast<int>(kLevelerActive);

  // The literal formats come from the edition table, so they are checked here
  // through the string form of the primitive.
  auto line = [&](bool passed, const char* format) {
    TestAndReport(report, passed, std::string(format), o, s, switchName.c_str(), id);
  };
  // Exact comparison: any nonzero switch value, such as 2, takes the "is 1" branch.
  if (switchValue == 0.0) {
    if (off) line(isDefault(off), edition.offDefault);
    if (normal) line(!isDefault(normal), edition.normalNotDefault);
    if (midnight) line(!isDefault(midnight), edition.midnightNotDefault);
  } else {
    if (off) line(!isDefault(off), edition.offNotDefault);
    // != on two bools is exclusive or, so both default or neither default fails; the rule is
    // skipped unless both presets exist.
    if (normal && midnight) line(isDefault(normal) != isDefault(midnight), edition.oneOfNormalMidnight);
  }

  // Parameter sets must match both ways between Off and Normal and between Normal and Midnight.
  // Off and Midnight are only related through Normal, and none of these checks runs when Normal is
  // missing.
  if (normal) {
    if (off) {
      TestAndReport_ParameterInclusive(report, off, normal);
      TestAndReport_ParameterInclusive(report, normal, off);
    }
    if (midnight) {
      TestAndReport_ParameterInclusive(report, normal, midnight);
      TestAndReport_ParameterInclusive(report, midnight, normal);
    }
  }

  // The Off-versus-base comparison runs only when the edition asks for it: Vomb below major
  // version 4, Rumelka always.
  if (!compareOffWithBase || off == nullptr) return;
  const std::string offPrefix = DisplayPresetPrefix(off);
  // m_ParamIds and m_ParamValues are walked as parallel arrays, so the shorter length bounds the
  // loop.
  const std::size_t count = std::min(off->m_ParamIds.size(), off->m_ParamValues.size());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned int paramId = off->m_ParamIds[i];
    // The four leveler parameters are excluded, so only the rest of Off must equal base.
    if (paramId == kLevelerActive || paramId == kLevelerTarget || paramId == kLevelerMakeup ||
        paramId == kLevelerCurve) {
      continue;
    }
    double baseValue = 0.0;
    // Parameters that Off carries but base lacks are not reported here.
    if (!base->GetParameterByQAIndex(paramId, baseValue)) continue;
    const double offValue = off->m_ParamValues[i];
    TestAndReport(report, offValue == baseValue, std::string(edition.comparison), offPrefix.c_str(),
                  name(paramId).c_str(), static_cast<int>(paramId), offValue, baseValue);
  }
}

// "Must be default" lines of the volume switch and similar rules print the mode
// from the arguments, not through the preset prefix.
void switchDefaultLine(std::string& report, bool passed, const char* format, int o, int s, unsigned int id) {
  // Used by VolumeOff_Vomb; the format takes output mode, sound mode, parameter name and id.
  TestAndReport(report, passed, std::string(format), o, s, name(id).c_str(), static_cast<int>(id));
}

}  // namespace

void TestAndReport_ParameterValidation(std::string& report, bool checkExistence, bool checkValue,
                                       const CQuorAudioPreset* preset, unsigned int id, double value, bool mustExist,
                                       int scale) {
  if (preset == nullptr) return;
  double actual = 0.0;
  // The id is looked up once and found serves both checks. With checkValue alone and a missing id,
  // nothing is reported.
  const bool found = preset->GetParameterByQAIndex(id, actual);
  if (checkExistence) {
    const std::string prefix = DisplayPresetPrefix(preset);
    if (mustExist) {
      TestAndReport(report, found, "%s Parameter %s (param %d) does not exist", prefix.c_str(), name(id).c_str(),
                    static_cast<int>(id));
    } else {
      TestAndReport(report, !found, "%s Parameter %s (param %d) exist and should be removed", prefix.c_str(),
                    name(id).c_str(), static_cast<int>(id));
    }
  }
  if (checkValue && found) {
    bool equal = false;
    if (scale == 1) {
      equal = actual == value;
    } else {
      const double factor = static_cast<double>(scale);
      equal = std::floor(actual * factor + 0.5) == std::floor(value * factor + 0.5);
    }
    // The message prints the expected value, not the actual one.
    TestAndReport(report, equal, "%s Parameter \"%s\" (param %d) value must be %g",
                  DisplayPresetPrefix(preset).c_str(), name(id).c_str(), static_cast<int>(id), value);
  }
}

void TestAndReport_ParameterInclusive(std::string& report, const CQuorAudioPreset* preset,
                                      const CQuorAudioPreset* other) {
  if (preset == nullptr || other == nullptr) return;
  const std::string prefix = DisplayPresetPrefix(preset);
  const std::string otherPrefix = DisplayPresetPrefix(other);
  // Each id of preset is searched linearly in other, so the cost is the product of the two list
  // sizes. A repeated id in preset is checked, and reported, once per occurrence.
  for (unsigned int id : preset->m_ParamIds) {
    const bool held = std::find(other->m_ParamIds.begin(), other->m_ParamIds.end(), id) != other->m_ParamIds.end();
    TestAndReport(report, held, "%s Parameter \"%s\" (param %d) exist in preset \"%s\" but not exist in preset %s \"%s\"",
                  prefix.c_str(), name(id).c_str(), static_cast<int>(id), preset->m_strName.c_str(),
                  otherPrefix.c_str(), other->m_strName.c_str());
  }
}

void TestAndReport_NoDuplcatedModes(std::string& report, const CQuorAudioPresetSet* set) {
  if (set == nullptr) return;
  // Counts presets per output mode, sound mode and tag mask; null entries of m_Presets are
  // skipped.
  std::map<int, std::map<int, std::map<unsigned int, int>>> counts;
  for (const auto& preset : set->m_Presets) {
    if (preset) ++counts[preset->m_nOutputMode][preset->m_nSoundMode][preset->m_nTags];
  }
  // std::map iterates in ascending key order, so lines come out sorted by output mode, sound mode
  // and mask whatever the list order. A triple seen once passes and writes nothing.
  for (const auto& [outputMode, bySound] : counts) {
    for (const auto& [soundMode, byMask] : bySound) {
      for (const auto& [mask, count] : byMask) {
        TestAndReport(report, count < 2, "[%d, %d, %d] has %d presets for the same output/sound/type combination",
                      outputMode, soundMode, static_cast<int>(mask), count);
      }
    }
  }
}

void TestAndReport_TestExistence(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode,
                                 int subTypeCount) {
  if (set == nullptr) return;
  TestAndReport(report, set->FindPreset(outputMode, soundMode, 0) != nullptr, "[%d, %d] Preset does not exist",
                outputMode, soundMode);
  // Shifting 1u by 32 or more is undefined, so the count is capped. A count of 6 checks masks 1,
  // 2, 4, 8, 16 and 32, and zero or a negative count checks only the base. The printed index is
  // the bit number i, not the mask.
  const int count = std::min(subTypeCount, 32);
  for (int i = 0; i < count; ++i) {
    TestAndReport(report, set->FindPreset(outputMode, soundMode, 1u << i) != nullptr,
                  "[%d, %d, %d] Sub-preset does not exist", outputMode, soundMode, i);
  }
}

void TestAndReport_Leveler_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode,
                                unsigned char majorVersion) {
  // Vomb masks; the Off sub-preset is compared with base only for major versions 0 through 3.
  levelerRule(report, set, outputMode, soundMode, majorVersion < 4, kVomb);
}

void TestAndReport_Leveler_Rumelka(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                   int soundMode) {
  // Rumelka masks; the Off-versus-base comparison always runs.
  levelerRule(report, set, outputMode, soundMode, true, kRumelka);
}

void TestAndReport_UserEQ_Rumelka(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode) {
  if (set == nullptr) return;
  const CQuorAudioPreset* base = set->FindPreset(outputMode, soundMode, 0);
  if (base == nullptr) return;
  static const double kFrequencies[] = {64, 128, 512, 2048, 8192};
  // Each requireValue also checks existence, so a missing parameter gives a "does not exist" line.
  // The loops run field by field, so lines group by field, not by band. Bands 1 to 5 must be
  // active, type 0, Q 3 and gain 0, with frequencies from kFrequencies (band 3 wants 512). Bands 6
  // to 10 must only be inactive.
  for (unsigned int band = 1; band <= 5; ++band) requireValue(report, base, peq2Active(band), 1);
  for (unsigned int band = 1; band <= 5; ++band) requireValue(report, base, peq2Type(band), 0);
  for (unsigned int band = 1; band <= 5; ++band) requireValue(report, base, peq2Frequency(band), kFrequencies[band - 1]);
  for (unsigned int band = 1; band <= 5; ++band) requireValue(report, base, peq2Q(band), 3);
  for (unsigned int band = 1; band <= 5; ++band) requireValue(report, base, peq2Gain(band), 0);
  for (unsigned int band = 6; band <= 10; ++band) requireValue(report, base, peq2Active(band), 0);
}

void TestAndReport_UserEQ_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode, int soundMode) {
  if (set == nullptr) return;
  if (const CQuorAudioPreset* base = set->FindPreset(outputMode, soundMode, 0)) {
    // The base preset must carry none of the user EQ ids: kIPeq2Active and the five ids of each
    // band, such as 45 to 49 for band 1 and 135 to 139 for band 10.
    requireAbsence(report, base, kIPeq2Active);
    for (unsigned int band = 1; band <= 10; ++band) {
      for (unsigned int id = peq2Type(band); id <= peq2Active(band); ++id) requireAbsence(report, base, id);
    }
  }
  // The user EQ lives in sub-preset 32; a missing base does not stop these checks.
  const CQuorAudioPreset* eq = set->FindPreset(outputMode, soundMode, 32);
  if (eq == nullptr) return;
  requireValue(report, eq, kIPeq2Active, 0);
  TestAndReport(report, isDefault(eq), "%s PEQ2 Sub-preset must be set to default", DisplayPresetPrefix(eq).c_str());
  for (unsigned int band = 1; band <= 10; ++band) {
    requireValue(report, eq, peq2Active(band), 1);
    requireValue(report, eq, peq2Type(band), 0);
    requireValue(report, eq, peq2Gain(band), 0);
    // Frequencies double per band from 32: band 1 wants 32, band 4 wants 256, band 10 wants 16384.
    requireValue(report, eq, peq2Frequency(band), 32.0 * std::ldexp(1.0, static_cast<int>(band) - 1));
    // Q is 0.4 for band 1, 0.707107 for band 10 and 3 in between, compared after rounding to six
    // decimals.
    const double q = band == 1 ? 0.4 : (band == 10 ? 0.707107 : 3.0);
    requireValue(report, eq, peq2Q(band), q, 1000000);
  }
}

void TestAndReport_VolumeOff_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode) {
  if (set == nullptr) return;
  const CQuorAudioPreset* base = set->FindPreset(outputMode, soundMode, 0);
  const CQuorAudioPreset* volumeOff = set->FindPreset(outputMode, soundMode, 2);
  // Both base and the VolumeOff sub-preset (mask 2) are needed; if either is missing nothing is
  // written, not even the presence line.
  if (base == nullptr || volumeOff == nullptr) return;
  double switchValue = 0.0;
  const bool hasSwitch = base->GetParameterByQAIndex(kIVolumeActive, switchValue);
  // Presence of the switch is reported before the value rules, but its value is only used after
  // them.
  requirePresence(report, base, kIVolumeActive);
  requireValue(report, volumeOff, kIVolumeActive, 1);
  requireValue(report, volumeOff, kIVolumeGain, 0);
  // Output modes above 0 pin five more values and a parameter count of 7. That count equals the
  // seven ids required here, so when none repeats, VolumeOff may carry no other parameter in those
  // modes.
  if (outputMode > 0) {
    requireValue(report, volumeOff, kIVolumeDynamic, -80);
    requireValue(report, volumeOff, kIVolumeLowLevelGain, 0);
    requireValue(report, volumeOff, kIVolumeGate, -140);
    requireValue(report, volumeOff, kIVolumeHardKnee, 1);
    requireValue(report, volumeOff, kIVolumeRangeFactor, 1);
    TestAndReport(report, volumeOff->m_ParamIds.size() == 7, "%s VolumeOff sub-preset must have exactly 7 parameters",
                  DisplayPresetPrefix(volumeOff).c_str());
  }
  if (!hasSwitch) return;
  // Exact comparison with 0, as in levelerRule; any other switch value demands a non-default
  // VolumeOff.
  if (switchValue == 0.0) {
    switchDefaultLine(report, isDefault(volumeOff),
                      "[%d, %d] %s (param %d) is 0 then sub-preset VolumeOff must be set to default", outputMode,
                      soundMode, kIVolumeActive);
  } else {
    switchDefaultLine(report, !isDefault(volumeOff),
                      "[%d, %d] %s (param %d) is 1 then sub-preset VolumeOff must NOT be set to default", outputMode,
                      soundMode, kIVolumeActive);
  }
}

void TestAndReport_MasterOff_Vomb(std::string& report, const CQuorAudioPresetSet* set, int outputMode,
                                  int soundMode) {
  if (set == nullptr) return;
  const CQuorAudioPreset* masterOff = set->FindPreset(outputMode, soundMode, 1);
  // Without the MasterOff sub-preset (mask 1) nothing is checked, not even the leveler comparison
  // called at the end.
  if (masterOff == nullptr) return;
  TestAndReport(report, !isDefault(masterOff), "%s must NOT be set to default",
                DisplayPresetPrefix(masterOff).c_str());
  if (outputMode > 0) {
    // In output modes above 0 each listed switch must exist and be 0; output mode 0 only gets the
    // default-flag and leveler checks.
    for (unsigned int id : {kBypassAll, kQuorBassActive, kQuorHfActive, kQuor3dActive, kIVolumeActive, kIPeqActive,
                            kAeqActive, kCenterActive, kLevelerActive}) {
      requireValue(report, masterOff, id, 0);
    }
  }
  // Looks both presets up again, so it also works when called on its own.
  TestAndReport_MasterOff_CompareLevelerRangeAndTargetWithMainOnes(report, set, outputMode, soundMode);
}

void TestAndReport_MasterOff_CompareLevelerRangeAndTargetWithMainOnes(std::string& report,
                                                                     const CQuorAudioPresetSet* set, int outputMode,
                                                                     int soundMode) {
  if (set == nullptr) return;
  const CQuorAudioPreset* masterOff = set->FindPreset(outputMode, soundMode, 1);
  const CQuorAudioPreset* base = set->FindPreset(outputMode, soundMode, 0);
  if (masterOff == nullptr || base == nullptr) return;
  const std::string prefix = DisplayPresetPrefix(masterOff);
  const std::size_t count = std::min(masterOff->m_ParamIds.size(), masterOff->m_ParamValues.size());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned int id = masterOff->m_ParamIds[i];
    // Only kLevelerTarget and kLevelerMakeup are compared; ids that MasterOff or base lacks
    // produce no line.
    if (id != kLevelerTarget && id != kLevelerMakeup) continue;
    double baseValue = 0.0;
    if (!base->GetParameterByQAIndex(id, baseValue)) continue;
    const double value = masterOff->m_ParamValues[i];
    TestAndReport(report, value == baseValue, "%s %s (param %d) value (=%g) is different than base value (=%g)",
                  prefix.c_str(), name(id).c_str(), static_cast<int>(id), value, baseValue);
  }
}
