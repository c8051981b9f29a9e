// Generic rule checks of a preset set: product, modes, names, default flags,
// parameter counts and values of single presets, and the comparisons of
// parameters between presets of one mode pair.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "preset_helpers.h"
#include "preset_report_rules.h"
#include "preset_set.h"
#include "preset_validation.h"

namespace {

// A preset counts as default when bit 0 of m_nFlags is set; the other flag bits are ignored here.
bool isDefault(const CQuorAudioPreset* preset) { return (preset->m_nFlags & 1u) != 0; }

std::string name(unsigned int id) { return GetParameterName(id, true); }

// Returns the presets that the scope selects from the set, as a new vector of non-owning pointers
// that the set still owns.
std::vector<CQuorAudioPreset*> presetsInScope(const CQuorAudioPresetSet* set, const CPresetsScope& scope) {
  std::vector<CQuorAudioPreset*> presets;
  scope.GetPresetsInScope(set, presets);
  return presets;
}

// The parameter section in ascending order of the unsigned ids.
std::vector<unsigned int> listedParameters(const CPresetsScope& scope) {
  std::vector<unsigned int> ids;
  scope.GetParameters(ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Presets of one (output mode, sound mode) pair by sub-type key; a later preset
// of the list replaces an earlier one with the same keys.
using Group = std::map<unsigned int, CQuorAudioPreset*>;
using Groups = std::map<int, std::map<int, Group>>;

enum class GroupKey { kTypeNumber, kRawMask };

// With kRawMask the sub-key is the full m_nTags value, so only tags 0 lands on key 0. With
// kTypeNumber it is GetPresetTypeNumber(m_nTags), so presets that map to the same number share one
// slot and the later one wins.
Groups groupPresets(const std::vector<CQuorAudioPreset*>& presets, GroupKey key) {
  Groups groups;
  for (CQuorAudioPreset* preset : presets) {
    const unsigned int subKey =
        key == GroupKey::kRawMask ? preset->m_nTags : static_cast<unsigned int>(GetPresetTypeNumber(preset->m_nTags));
    groups[preset->m_nOutputMode][preset->m_nSoundMode][subKey] = preset;
  }
  return groups;
}

// Visits every group in ascending output mode and then ascending sound mode order. Each group's
// presets are in ascending sub-key order.
template <typename Fn>
void forEachGroup(Groups& groups, Fn&& fn) {
  for (auto& [outputMode, bySound] : groups) {
    for (auto& [soundMode, group] : bySound) fn(group);
  }
}

// The base preset is the one stored under sub-key 0. Returns null when the group has none, and
// callers then skip their base comparisons.
CQuorAudioPreset* basePresetOf(Group& group) {
  const auto found = group.find(0);
  return found == group.end() ? nullptr : found->second;
}

// FindParameterWithQAIndex yields a non-negative index when the id is present, so any result of 0
// or more means found.
bool holds(const CQuorAudioPreset* preset, unsigned int id) { return preset->FindParameterWithQAIndex(static_cast<int>(id)) >= 0; }

// Millionths, rounded half up: sub-preset values are compared at this grain.
double toMillionths(double value) { return std::floor(value * 1000000.0 + 0.5); }

}  // namespace

bool CQuorAudioPresetSet::Test_ProductType(std::string& report, int productType) {
  return TestAndReport(report, m_nProductType == static_cast<unsigned int>(productType),
                       "Product Type should be \"%s\"", GetProductTypeText(productType).c_str());
}

// A component of -1 skips that check. Each TestAndReport is called before the && with passed, so
// every selected check reports even after an earlier one fails.
bool CQuorAudioPresetSet::Test_ProductVersion(std::string& report, int major, int minor, int subminor) {
  bool passed = true;
  if (major != -1) {
    passed = TestAndReport(report, m_nVersionMajor == major, "Product Major version should be %d", major) && passed;
  }
  if (minor != -1) {
    passed = TestAndReport(report, m_nVersionMinor == minor, "Product Minor version should be %d", minor) && passed;
  }
  if (subminor != -1) {
    passed = TestAndReport(report, m_nVersionSubminor == subminor, "Product SubMinor version should be %d", subminor) &&
             passed;
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_PresetsGeneralInfo(std::string& report, const char* scopeText, int productType,
                                                  int versionMajor, bool checkOutputModes, bool variant,
                                                  bool checkDefaults) {
  const CPresetsScope scope(scopeText);
  std::set<int> outputModes;
  std::map<int, std::set<int>> soundModes;
  std::map<int, int> defaultSoundMode;
  std::map<std::pair<int, int>, std::set<unsigned int>> subTypes;
  // A single pass gathers distinct output modes, sound modes per output mode, the default sound
  // mode per output mode and the distinct non-zero tag masks per mode pair.
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    const int o = preset->m_nOutputMode;
    const int s = preset->m_nSoundMode;
    outputModes.insert(o);
    soundModes[o].insert(s);
    // Only presets with tags 0 count here. emplace keeps the first such default per output mode,
    // so a later default in the list is not recorded.
    if (preset->m_nTags == 0 && isDefault(preset)) defaultSoundMode.emplace(o, s);
    if (preset->m_nTags != 0) subTypes[{o, s}].insert(preset->m_nTags);
  }

  bool passed = true;
  if (checkOutputModes) {
    const int expected = GetTotalNoOfOutputModes(productType, versionMajor);
    const int found = static_cast<int>(outputModes.size());
    passed = TestAndReport(report, found == expected, "Input preset file contains (%d) Output Modes. It should be (%d).",
                           found, expected) &&
             passed;
  }
  // Every output mode found must have the same number of sound modes. This check runs even when
  // checkOutputModes is false.
  const int expectedSounds = GetTotalNoOfSoundModes(productType, versionMajor);
  for (const auto& [o, sounds] : soundModes) {
    const int found = static_cast<int>(sounds.size());
    passed = TestAndReport(report, found == expectedSounds, "Output Mode (%d) has (%d) Sound Modes. It should be (%d).",
                           o, found, expectedSounds) &&
             passed;
  }
  if (checkDefaults) {
    const int expected = GetDefaultSoundModeIndex(productType, versionMajor, variant);
    for (const auto& [o, s] : defaultSoundMode) {
      passed = TestAndReport(report, s == expected,
                             "WARNING : Sound Mode (%d) is default Sound Mode for Output Mode (%d). It should be (%d).",
                             s, o, expected) &&
               passed;
    }
  }
  // Pairs that have only tag-0 presets never enter subTypes, so they are not checked for sub-type
  // counts.
  const int expectedSubTypes = GetTotalNoOfSubTypes(productType, versionMajor, variant);
  for (const auto& [pair, masks] : subTypes) {
    const int found = static_cast<int>(masks.size());
    passed = TestAndReport(report, found == expectedSubTypes, "[%d, %d] preset has (%d) number of Sub Types. It should be (%d).",
                           pair.first, pair.second, found, expectedSubTypes) &&
             passed;
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_Existense(std::string& report, const char* scopeText) {
  const CPresetsScope scope(scopeText);
  std::vector<CPresetMode> missing;
  scope.GetMissingModesInScope(this, missing);
  for (const CPresetMode& mode : missing) {
    // Each missing mode is reported on its own. The result is true only when the scope lists no
    // missing mode.
    TestAndReport(report, false, "%s Preset does not exists", DisplayModePrefix(mode).c_str());
  }
  return missing.empty();
}

bool CQuorAudioPresetSet::Test_Name(std::string& report, const char* scopeText, const char* expectedName) {
  const CPresetsScope scope(scopeText);
  // A null expected name is compared as an empty string.
  const std::string expected = expectedName ? expectedName : "";
  bool passed = true;
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    passed = TestAndReport(report, preset->m_strName == expected, "%s Preset name mismatch, should be \"%s\"",
                           DisplayPresetPrefix(preset).c_str(), expected.c_str()) &&
             passed;
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_Default(std::string& report, const char* scopeText, bool mustBeDefault) {
  const CPresetsScope scope(scopeText);
  bool passed = true;
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    if (mustBeDefault) {
      passed = TestAndReport(report, isDefault(preset), "%s Preset must be set to default",
                             DisplayPresetPrefix(preset).c_str()) &&
               passed;
    } else {
      passed = TestAndReport(report, !isDefault(preset), "%s Preset must NOT be set to default",
                             DisplayPresetPrefix(preset).c_str()) &&
               passed;
    }
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_DefaultSingle(std::string& report, const char* scopeText) {
  const CPresetsScope scope(scopeText);
  std::map<int, std::map<int, const CQuorAudioPreset*>> byPair;
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    // A later preset with the same mode pair replaces an earlier one, so each sound mode
    // contributes at most one default flag to the count.
    byPair[preset->m_nOutputMode][preset->m_nSoundMode] = preset;
  }
  for (const auto& [o, bySound] : byPair) {
    int defaults = 0;
    for (const auto& [s, preset] : bySound) defaults += isDefault(preset) ? 1 : 0;
    // Both conditions are checked for each output mode: zero defaults fails the first, and two or
    // more fails the second.
    TestAndReport(report, defaults != 0, "[%d, x] Default flag was not defined to any of the sound modes", o);
    TestAndReport(report, defaults <= 1, "[%d, x] Default flag was defined to more than one sound mode", o);
  }
  return true;
}

bool CQuorAudioPresetSet::Test_ParameterCount(std::string& report, const char* scopeText, int count) {
  const CPresetsScope scope(scopeText);
  bool passed = true;
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    // A negative count can never match, so every preset in scope is reported.
    const bool matches = count >= 0 && preset->m_ParamIds.size() == static_cast<std::size_t>(count);
    passed = TestAndReport(report, matches,
                           "%s Preset does not contain %d number of parameters. It must contain exactly %d number of "
                           "parameters.",
                           DisplayPresetPrefix(preset).c_str(), count, count) &&
             passed;
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_Parameter(std::string& report, const char* scopeText, int checkExistence,
                                         int checkValue, int id, double value, int scale) {
  const CPresetsScope scope(scopeText);
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    // A non-zero checkValue turns on the value check. Whether checkValue is exactly 1 is passed on
    // as a separate flag.
    TestAndReport_ParameterValidation(report, checkExistence != 0, checkValue != 0, preset,
                                      static_cast<unsigned int>(id), value, checkValue == 1, scale);
  }
  return true;
}

bool CQuorAudioPresetSet::Test_Parameter(std::string& report, const char* scopeText,
                                         const CPresetParameterInfo* infos, int count) {
  // A null array reports nothing. A count of zero or less runs no check for any preset.
  if (infos == nullptr) return true;
  const CPresetsScope scope(scopeText);
  for (const CQuorAudioPreset* preset : presetsInScope(this, scope)) {
    for (int i = 0; i < count; ++i) {
      const CPresetParameterInfo& info = infos[i];
      // For array entries that flag is always true and scale is always 1.
      TestAndReport_ParameterValidation(report, info.m_nCheckExistence != 0, info.m_nCheckValue != 0, preset,
                                        info.m_nParameterId, info.m_dValue, true, 1);
    }
  }
  return true;
}

bool CQuorAudioPresetSet::Test_Parameters(std::string& report, const char* scopeText, bool withValues,
                                          bool listedOnly) {
  const CPresetsScope scope(scopeText);
  const std::vector<CQuorAudioPreset*> presets = presetsInScope(this, scope);
  if (presets.empty()) return true;
  const std::vector<unsigned int> listed = listedParameters(scope);
  // With listedOnly the selection keeps only listed ids; otherwise it keeps only unlisted ids. The
  // selection keeps the preset's order of parameters, which is why each preset is sorted before it
  // is selected.
  auto selection = [&](const CQuorAudioPreset* preset) {
    std::vector<std::pair<unsigned int, double>> selected;
    for (std::size_t i = 0; i < preset->m_ParamIds.size() && i < preset->m_ParamValues.size(); ++i) {
      const unsigned int id = preset->m_ParamIds[i];
      if (std::binary_search(listed.begin(), listed.end(), id) == listedOnly) {
        selected.emplace_back(id, preset->m_ParamValues[i]);
      }
    }
    return selected;
  };

  // The first preset in scope is the reference, and every other preset is compared to it. A
  // mismatch is reported on the later preset, never on the first.
  CQuorAudioPreset* first = presets.front();
  first->SortParameters();
  const auto reference = selection(first);
  const std::string firstPrefix = DisplayPresetPrefix(first);
  bool passed = true;
  for (std::size_t p = 1; p < presets.size(); ++p) {
    CQuorAudioPreset* preset = presets[p];
    preset->SortParameters();
    // A preset with fewer parameters than the reference selection cannot match, so it is rejected
    // before selecting.
    bool matches = preset->m_ParamIds.size() >= reference.size();
    if (matches) {
      const auto selected = selection(preset);
      matches = selected.size() == reference.size();
      for (std::size_t i = 0; matches && i < selected.size(); ++i) {
        // Values are compared exactly, with no rounding, and only when withValues is set.
        matches = selected[i].first == reference[i].first &&
                  (!withValues || selected[i].second == reference[i].second);
      }
    }
    const std::string prefix = DisplayPresetPrefix(preset);
    if (withValues) {
      passed = TestAndReport(report, matches, "%s parameters and their values do not match with %s.", prefix.c_str(),
                             firstPrefix.c_str()) &&
               passed;
    } else {
      passed = TestAndReport(report, matches, "%s parameters do not match with %s.", prefix.c_str(),
                             firstPrefix.c_str()) &&
               passed;
    }
  }
  return passed;
}

bool CQuorAudioPresetSet::Test_Parameters_Exact(std::string& report, const char* scopeText) {
  const CPresetsScope scope(scopeText);
  const std::vector<unsigned int> listed = listedParameters(scope);
  // Without a parameter section there is nothing to require, so the test passes.
  if (listed.empty()) return true;
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kTypeNumber);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    for (auto& [key, preset] : group) {
      preset->SortParameters();
      std::vector<unsigned int> missing;
      // All missing ids are gathered so that one report names them all together.
      for (unsigned int id : listed) {
        if (!holds(preset, id)) missing.push_back(id);
      }
      passed = TestAndReport(report, missing.empty(), "%s preset MUST contain %s parameters.",
                             DisplayPresetPrefix(preset).c_str(), GetParametersString(missing).c_str()) &&
               passed;
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_Parameters_Exact2(std::string& report, const char* scopeText, int count) {
  const CPresetsScope scope(scopeText);
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kTypeNumber);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    // With an explicit count, each preset of the group is checked against that count alone, and
    // the matching of ids between presets is skipped.
    if (count != -1) {
      for (auto& [key, preset] : group) {
        const int held = static_cast<int>(preset->m_ParamIds.size());
        passed = TestAndReport(report, held == count,
                               "%s preset contains %d number of parameters. While it must contain exactly %d number "
                               "of parameters.",
                               DisplayPresetPrefix(preset).c_str(), held, count) &&
                 passed;
      }
      return;
    }
    const CQuorAudioPreset* reference = nullptr;
    for (auto& [key, preset] : group) {
      if (reference == nullptr) {
        // Presets with no parameters before the first non-empty one are skipped. An empty preset
        // after the reference is still compared and fails.
        if (preset->m_ParamIds.empty()) continue;
        preset->SortParameters();
        reference = preset;
        continue;
      }
      preset->SortParameters();
      // Both id lists are sorted, so this vector equality needs the same ids in the same order.
      // Parameter values are not compared.
      passed = TestAndReport(report, preset->m_ParamIds == reference->m_ParamIds,
                             "%s preset contains %s parameters while %s preset contains %s parameters. Their parameters "
                             "MUST match.",
                             DisplayPresetPrefix(reference).c_str(), GetParametersString(reference->m_ParamIds).c_str(),
                             DisplayPresetPrefix(preset).c_str(), GetParametersString(preset->m_ParamIds).c_str()) &&
               passed;
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_SubTypeParametersWithBase(std::string& report, const char* scopeText, double offset) {
  const CPresetsScope scope(scopeText);
  const std::vector<unsigned int> listed = listedParameters(scope);
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kRawMask);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    std::map<unsigned int, double> baseValues;
    CQuorAudioPreset* base = basePresetOf(group);
    // The base must hold every listed id. Only the values it holds are recorded, so a sub-preset's
    // value is checked only for ids the base has.
    if (base != nullptr) {
      const std::string prefix = DisplayPresetPrefix(base);
      for (unsigned int id : listed) {
        double value = 0.0;
        const bool found = base->GetParameterByQAIndex(id, value);
        passed = TestAndReport(report, found, "%s Parameter %s (param %d) does not exist.", prefix.c_str(),
                               name(id).c_str(), static_cast<int>(id)) &&
                 passed;
        if (found) baseValues[id] = value;
      }
    }
    for (auto& [mask, preset] : group) {
      preset->SortParameters();
      // Sorting happens before this skip, so the base is also sorted, even though it is not
      // compared against itself.
      if (preset == base) continue;
      const std::string prefix = DisplayPresetPrefix(preset);
      for (unsigned int id : listed) {
        double value = 0.0;
        // A sub-preset missing an id is reported even when the base also lacks that id.
        if (!preset->GetParameterByQAIndex(id, value)) {
          passed = TestAndReport(report, false, "%s Parameter %s (param %d) does not exist.", prefix.c_str(),
                                 name(id).c_str(), static_cast<int>(id)) &&
                   passed;
          continue;
        }
        const auto held = baseValues.find(id);
        if (held == baseValues.end()) continue;
        const double baseValue = held->second;
        // The sub-preset value plus offset must round to the base value. Example: base -10 with
        // offset 2 passes a sub-preset value of -12, since -12 + 2 rounds to -10.
        const bool equal = toMillionths(value + offset) == toMillionths(baseValue);
        if (offset == 0.0) {
          passed = TestAndReport(report, equal, "%s %s (param %d) value (=%g) is different then base value (=%g).",
                                 prefix.c_str(), name(id).c_str(), static_cast<int>(id), value, baseValue) &&
                   passed;
        } else {
          passed = TestAndReport(report, equal,
                                 "%s %s (param %d) value (=%g) should be (%g = base-param-value (%g) + offset (%g) ).",
                                 prefix.c_str(), name(id).c_str(), static_cast<int>(id), value, baseValue - offset,
                                 baseValue, -offset) &&
                   passed;
        }
      }
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_SubTypeLevelerNormalParameter(std::string& report, const char* scopeText,
                                                             double minimum) {
  const CPresetsScope scope(scopeText);
  const std::vector<unsigned int> listed = listedParameters(scope);
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kRawMask);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    const CQuorAudioPreset* base = basePresetOf(group);
    bool hasDefaultSubPreset = false;
    for (const auto& [mask, preset] : group) {
      // Any non-base preset of the group carrying the default flag enables the check for that
      // group.
      if (preset != base && isDefault(preset)) hasDefaultSubPreset = true;
    }
    // Groups without a base, or without a default sub-preset, are not checked at all.
    if (base == nullptr || !hasDefaultSubPreset) return;
    const std::string prefix = DisplayPresetPrefix(base);
    for (unsigned int id : listed) {
      double value = 0.0;
      if (!base->GetParameterByQAIndex(id, value)) {
        passed = TestAndReport(report, false, "%s Parameter %s (param %d) does not exist.", prefix.c_str(),
                               name(id).c_str(), static_cast<int>(id)) &&
                 passed;
        continue;
      }
      // Written as a negated less-than, so a NaN value passes.
      passed = TestAndReport(report, !(value < minimum), "%s %s (param %d) value (=%g) should be equal or greater than %g.",
                             prefix.c_str(), name(id).c_str(), static_cast<int>(id), value, minimum) &&
               passed;
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_LevelerOff_SubType(std::string& report, const char* scopeText) {
  const CPresetsScope scope(scopeText);
  const std::vector<unsigned int> listed = listedParameters(scope);
  if (listed.empty()) return true;
  // Only the smallest listed id is examined; any further listed ids are ignored.
  const unsigned int id = listed.front();
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kTypeNumber);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    CQuorAudioPreset* base = basePresetOf(group);
    if (base == nullptr) return;
    base->SortParameters();
    // value starts at a non-zero number. A missing parameter and a non-zero value both leave the
    // group unchecked.
    double value = 1.0;
    if (!base->GetParameterByQAIndex(id, value) || value != 0.0) return;
    const std::string basePrefix = DisplayPresetPrefix(base);
    for (const auto& [key, preset] : group) {
      if (preset == base) continue;
      // When the base holds 0 for that id, every other preset of the group must carry the default
      // flag.
      passed = TestAndReport(report, isDefault(preset),
                             "%s preset MUST be set to default as %s base-preset has %s (param %d) = 0.",
                             DisplayPresetPrefix(preset).c_str(), basePrefix.c_str(), name(id).c_str(),
                             static_cast<int>(id)) &&
               passed;
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_Compare_Default_SubType_Parameters_With_Base(std::string& report,
                                                                           const char* scopeText) {
  const CPresetsScope scope(scopeText);
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kTypeNumber);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    CQuorAudioPreset* base = basePresetOf(group);
    if (base == nullptr) return;
    base->SortParameters();
    const std::string basePrefix = DisplayPresetPrefix(base);
    for (const auto& [key, preset] : group) {
      // Only default sub-presets are compared. Their full parameter list is compared, not a listed
      // subset.
      if (preset == base || !isDefault(preset)) continue;
      preset->SortParameters();
      const std::string prefix = DisplayPresetPrefix(preset);
      // The smaller of the two array sizes bounds the loop, so it never reads past either array.
      const std::size_t count = std::min(preset->m_ParamIds.size(), preset->m_ParamValues.size());
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned int id = preset->m_ParamIds[i];
        const double value = preset->m_ParamValues[i];
        double baseValue = 0.0;
        if (!base->GetParameterByQAIndex(id, baseValue)) {
          passed = TestAndReport(report, false, "%s (param %d, value = %g) exists in %s preset but does not exists in %s base-preset.",
                                 name(id).c_str(), static_cast<int>(id), value, prefix.c_str(), basePrefix.c_str()) &&
                   passed;
          continue;
        }
        // Values must be exactly equal; there is no millionth rounding here.
        passed = TestAndReport(report, value == baseValue,
                               "%s (param %d, value = %g) in %s preset must have the same value (%g) as in %s base-preset.",
                               name(id).c_str(), static_cast<int>(id), value, prefix.c_str(), baseValue,
                               basePrefix.c_str()) &&
                 passed;
      }
    }
  });
  return passed;
}

bool CQuorAudioPresetSet::Test_DefaultSubType_ParamCompare(std::string& report, const char* scopeText, double value,
                                                          bool useBase, bool onlyWhereNoDefault) {
  const CPresetsScope scope(scopeText);
  const std::vector<unsigned int> listed = listedParameters(scope);
  Groups groups = groupPresets(presetsInScope(this, scope), GroupKey::kRawMask);
  bool passed = true;
  forEachGroup(groups, [&](Group& group) {
    const CQuorAudioPreset* source = nullptr;
    std::map<unsigned int, double> sourceValues;
    bool hasDefault = false;
    auto takeSource = [&](const CQuorAudioPreset* preset) {
      source = preset;
      sourceValues.clear();
      for (unsigned int id : listed) {
        double held = 0.0;
        if (preset->GetParameterByQAIndex(id, held)) sourceValues[id] = held;
      }
    };
    // Without useBase, the source becomes the default preset with the highest mask, since each
    // later default replaces the earlier one. With useBase the source is the mask-0 preset, and
    // hasDefault records whether any other preset is default.
    for (const auto& [mask, preset] : group) {
      if (!useBase) {
        if (isDefault(preset)) {
          takeSource(preset);
          hasDefault = true;
        }
      } else if (mask == 0) {
        takeSource(preset);
      } else if (isDefault(preset)) {
        hasDefault = true;
      }
    }
    // Example: with useBase and onlyWhereNoDefault, a group whose sub-presets are all non-default
    // has its base checked. With onlyWhereNoDefault but without useBase, no group is ever
    // examined.
    const bool examine = source != nullptr && ((!onlyWhereNoDefault && hasDefault) ||
                                               (onlyWhereNoDefault && useBase && !hasDefault));
    if (!examine) return;
    const std::string prefix = DisplayPresetPrefix(source);
    for (unsigned int id : listed) {
      const auto held = sourceValues.find(id);
      const std::string idName = name(id);
      if (held == sourceValues.end()) {
        passed = TestAndReport(report, false, "%s Parameter %s (param %d) does not exist. %s (param %d) must exist with value %g.",
                               prefix.c_str(), idName.c_str(), static_cast<int>(id), idName.c_str(),
                               static_cast<int>(id), value) &&
                 passed;
        continue;
      }
      // The stored value must equal value exactly.
      passed = TestAndReport(report, held->second == value, "%s %s (param %d) value (=%g) should be equal to %g.",
                             prefix.c_str(), idName.c_str(), static_cast<int>(id), held->second, value) &&
               passed;
    }
  });
  return passed;
}
