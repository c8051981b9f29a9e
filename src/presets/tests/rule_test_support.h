// Small builders for the rule-check tests: presets from literal parameter
// lists, a catalogue stand-in that names the ids the report lines print, and
// the report split into lines.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "presets.h"

namespace kelto::presets::test {

using Params = std::vector<std::pair<unsigned int, double>>;

// Ids and values are pushed in the order given, without sorting or merging repeats; isDefault
// becomes flag value 1 or 0.
inline CQuorAudioPreset makePreset(int outputMode, int soundMode, unsigned int tags, const Params& params = {},
                                   bool isDefault = false, const std::string& name = "") {
  CQuorAudioPreset preset;
  preset.m_nOutputMode = outputMode;
  preset.m_nSoundMode = soundMode;
  preset.m_nTags = tags;
  preset.m_nFlags = isDefault ? 1 : 0;
  preset.m_strName = name;
  for (const auto& [id, value] : params) {
    preset.m_ParamIds.push_back(id);
    preset.m_ParamValues.push_back(value);
  }
  return preset;
}

// Returns the stored preset, looked up through the index AddPreset returns, so a test can change
// the preset inside the set.
inline CQuorAudioPreset* addPreset(CQuorAudioPresetSet& set, int outputMode, int soundMode, unsigned int tags,
                                   const Params& params = {}, bool isDefault = false, const std::string& name = "") {
  const CQuorAudioPreset preset = makePreset(outputMode, soundMode, tags, params, isDefault, name);
  return set.GetPreset(set.AddPreset(&preset));
}

// The report is split on \r\n, and a last piece without one gets <no line end> appended so a
// missing terminator shows in comparisons. Example: "a\r\nb" gives {"a", "b<no line end>"}, and an
// empty report gives no lines.
inline std::vector<std::string> reportLines(const std::string& report) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < report.size()) {
    const std::size_t end = report.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(report.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(report.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Matches whole lines only; a line that is merely part of a longer one doesn't count.
inline bool hasLine(const std::string& report, const std::string& line) {
  const auto lines = reportLines(report);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Names for the ids the tests print; every other id is unknown.
inline const char* testCatalogue(unsigned int id) {
  // Ids not listed give nullptr, which the reports print as <Unknown id>, as with ids 1 and 1052.
  switch (id) {
    case 2: return "QAAP_MUTE";
    case 6: return "QAAP_QUOR_BASS_ACTIVE";
    case 17: return "QAAP_IVOLUME_GATE";
    case 20: return "QAAP_IVOLUME_ACTIVE";
    case 27: return "QAAP_IVOLUME_TRIM_OUTPUT";
    case 153: return "QAAP_LEVELER_ACTIVE";
    case 154: return "QAAP_LEVELER_TARGET";
    case 176: return "QAAP_IVOLUME_CEILING";
    case 177: return "QAAP_SURROUND_UPMIX_ACTIVE";
    case 310: return "QAAP_LEVELER_MAKEUP";
    case 1005: return "QVAP_BEAMFORMING_ACTIVE";
    case 1126: return "QVAP_KEYBOARD_ACTIVE";
    case 2040: return "QAAP_AMBISONICSV2_ACTIVE";
    case 2408: return "QAAP_AMBISONICSV2_HEAD_CIRCUMFERENCE_CM";
    default: return nullptr;
  }
}

class WithCatalogue : public testing::Test {
 protected:
  void SetUp() override { SetParameterCatalogueLookup(&testCatalogue); }
  // Clearing the lookup after each test keeps the function from serving later tests that don't
  // install it.
  void TearDown() override { SetParameterCatalogueLookup(nullptr); }
};

}  // namespace kelto::presets::test
