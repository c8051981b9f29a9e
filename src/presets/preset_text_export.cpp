// Text exports for people who tune presets: a CSV table of a set (one row per
// preset, one column per parameter id) and C source text of one preset.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <set>

#include "byte_io.h"
#include "preset_helpers.h"
#include "preset_set.h"

namespace {

// An untagged preset is always included. A tagged one is included only when a non-zero filter
// shares a bit with it: tags 4 pass filter 6 but not filter 0.
bool included(const CQuorAudioPreset& preset, unsigned int filter) {
  return preset.m_nTags == 0 || (filter != 0 && (filter & preset.m_nTags) != 0);
}

// %g keeps six significant digits, so 0.1234567 is printed as 0.123457.
std::string printedG(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string csvText(const CQuorAudioPresetSet& set, unsigned int filter) {
  // The ordered set gives every included id exactly one column, and the columns run in ascending
  // id order.
  std::set<unsigned int> columns;
  for (const auto& preset : set.m_Presets) {
    if (preset && included(*preset, filter)) columns.insert(preset->m_ParamIds.begin(), preset->m_ParamIds.end());
  }

  std::string text = "Name,Default,Output Mode,Sound Mode";
  if (filter != 0) text += ",Subtype";
  for (unsigned int id : columns) {
    text += ",[" + std::to_string(id) + "} " + GetParameterName(id, true);
  }
  text += "\r\n";

  for (const auto& preset : set.m_Presets) {
    if (!preset || !included(*preset, filter)) continue;
    text += "\"" + preset->m_strName + "\"";
    text += (preset->m_nFlags & 1u) != 0 ? ",Yes" : ",";
    // Modes are printed as unsigned, so -1 appears as 4294967295.
    text += "," + std::to_string(static_cast<unsigned int>(preset->m_nOutputMode));
    text += "," + std::to_string(static_cast<unsigned int>(preset->m_nSoundMode));
    if (filter != 0) {
      text += ",";
      // The bit position of a single-bit mask: the binary digits of mask - 1.
      if (preset->m_nTags != 0) text += std::to_string(std::bit_width(preset->m_nTags - 1u));
    }
    for (unsigned int id : columns) {
      text += ",";
      double value = 0.0;
      // A preset without the id leaves its cell empty rather than writing 0.
      if (preset->GetParameterByQAIndex(id, value)) text += printedG(value);
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace

bool CQuorAudioPresetSet::GetCSVFormatted(std::vector<unsigned char>& out, unsigned int filter) const {
  const std::string text = csvText(*this, filter);
  out.assign(text.begin(), text.end());
  // The trailing zero byte also reaches the file that SaveCSV writes.
  out.push_back(0);
  return true;
}

bool CQuorAudioPresetSet::SaveCSV(const char* path, unsigned int filter) const {
  if (path == nullptr || path[0] == '\0') return false;
  std::vector<unsigned char> bytes;
  // Its answer is ignored because GetCSVFormatted always returns true.
  GetCSVFormatted(bytes, filter);
  return kelto::presets::writeWholeFile(path, bytes);
}

std::string CQuorAudioPreset::GetCode() const {
  // Only pairs present in both lists are written. A preset with no pairs yields an empty string.
  const std::size_t count = std::min(m_ParamIds.size(), m_ParamValues.size());
  if (count == 0) return {};
  std::string code = "const int cnParamCount = " + std::to_string(count) +
                     ";\r\nunsigned int anParamIDs[cnParamCount] = \r\n{\r\n";
  for (std::size_t i = 0; i < count; ++i) code += "\t" + GetIndexText(m_ParamIds[i]) + ",\r\n";
  code += "};\r\n\r\ndouble adParamValues[cnParamCount] = \r\n{\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    // Each value line carries its id's text as a trailing comment, so the two arrays can be
    // matched by eye.
    code += "\t" + printedG(m_ParamValues[i]) + ",\t// " + GetIndexText(m_ParamIds[i]) + ",\r\n";
  }
  code += "};\r\n\r\n";
  code +=
      "bool WriteQuorAudioPreset(KELTOFX hKeltoFX)\r\n{\r\n\treturn KeltoFX_SetParametersArray(hKeltoFX, "
      "&anParamIDs[0], &adParamValues[0], cnParamCount);\r\n}\r\n";
  return code;
}
