/*
 * Turns rule-check results into report lines and parses scope texts into sets of output modes,
 * sound modes, preset types and parameter ids. A scope text has up to four sections split by '|':
 * items split by ',', ranges written "a-b", and '*' meaning every value. SetScope reads the text
 * one number and separator at a time through GetNextNumberAndToken. GetPresetsInScope and
 * GetMissingModesInScope then match those sets against a preset set.
 */
#include "preset_validation.h"

#include <bit>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "preset_set.h"

namespace {

constexpr std::size_t kReportLineSize = 1024;

// The format attribute lets the compiler check each caller's printf arguments against its format
// string.
void appendLine(std::string& report, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void appendLine(std::string& report, const char* format, va_list args) {
  char line[kReportLineSize];
  // Lines longer than 1023 characters are cut, and a null format yields an empty line.
  const int written = std::vsnprintf(line, sizeof line, format ? format : "", args);
  // After an encoding error the buffer's content is unspecified, so an empty line is written
  // instead.
  if (written < 0) line[0] = '\0';
  report += line;
  report += "\r\n";
}

enum Section { kOutputs = 0, kSounds = 1, kTypes = 2, kParams = 3 };

}  // namespace

// The variadic arguments are read only on failure; the answer is always the passed flag itself.
bool TestAndReport(std::string& report, bool passed, const char* format, ...) {
  if (passed) return true;
  va_list args;
  va_start(args, format);
  appendLine(report, format, args);
  va_end(args);
  return false;
}

// Behaves exactly like TestAndReport.
bool TestAndReportFormat(std::string& report, bool passed, const char* format, ...) {
  if (passed) return true;
  va_list args;
  va_start(args, format);
  appendLine(report, format, args);
  va_end(args);
  return false;
}

void CTestReport::Add(std::string text, int outputMode, int soundMode, int type) {
  CTestItem item;
  item.m_strText = std::move(text);
  item.m_nOutputMode = outputMode;
  item.m_nSoundMode = soundMode;
  item.m_nType = type;
  m_Items.push_back(std::move(item));
}

// Negative or past-the-end positions answer null.
const CTestItem* CTestReport::GetItem(int position) const {
  if (position < 0 || static_cast<std::size_t>(position) >= m_Items.size()) return nullptr;
  return &m_Items[static_cast<std::size_t>(position)];
}

// Reads one number and the character after it, skipping blanks before that character. For "3-5,7"
// the calls give (3,'-'), (5,','), (7,'\0'), and the next call fails on the empty rest.
bool GetNextNumberAndToken(const char*& position, int& value, char& token) {
  const char* p = position;
  if (p == nullptr) return false;
  if (*p == '*') {
    value = -2;
    token = p[1];
    // A trailing '*' leaves the cursor on the terminator, so the next call finds no number and
    // stops the loop.
    position = token == '\0' ? p + 1 : p + 2;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(p, &end, 10);
  if (end == p) return false;
  // Scope texts are short literals; an out-of-range number saturates instead of
  // wrapping into some unrelated mode.
  if (number > INT_MAX) {
    value = INT_MAX;
  } else if (number < INT_MIN) {
    value = INT_MIN;
  } else {
    value = static_cast<int>(number);
  }
  p = end;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  token = *p;
  position = token == '\0' ? p : p + 1;
  return true;
}

CPresetsScope::CPresetsScope(const char* scope) { SetScope(scope); }

void CPresetsScope::SetScope(const char* scope) {
  m_Outputs.clear();
  m_Sounds.clear();
  m_Types.clear();
  m_Params.clear();
  m_bAllOutputs = m_bAllSounds = m_bAllTypes = false;
  if (scope == nullptr) return;

  std::set<int>* sections[] = {&m_Outputs, &m_Sounds, &m_Types, &m_Params};
  bool* allFlags[] = {&m_bAllOutputs, &m_bAllSounds, &m_bAllTypes, nullptr};
  int section = kOutputs;
  int lo = -1;
  bool newItem = true;
  const char* p = scope;
  int value = 0;
  char token = '\0';
  while (GetNextNumberAndToken(p, value, token)) {
    // lo is taken only at the start of an item, so "3-5" inserts 3, 4 and 5. When lo exceeds
    // value, nothing is inserted. A number followed by any character other than '-', ',', '|' or
    // the end is not stored.
    if (newItem) lo = value;
    if (value == -2 && allFlags[section] != nullptr) *allFlags[section] = true;
    if (token == '-') {
      newItem = false;
      continue;
    }
    if (token == ',' || token == '\0' || token == '|') {
      // 64-bit counter: a range ending at INT_MAX must still end.
      for (std::int64_t v = lo; v <= value; ++v) sections[section]->insert(static_cast<int>(v));
      newItem = true;
      if (token == '|') {
        // A '|' after the parameter section ends parsing, and the rest of the text is ignored.
        if (section == kParams) break;
        ++section;
      }
    }
  }
}

void CPresetsScope::GetPresetsInScope(const CQuorAudioPresetSet* set, std::vector<CQuorAudioPreset*>& presets) const {
  presets.clear();
  if (set == nullptr) return;
  for (const auto& preset : set->m_Presets) {
    if (!preset) continue;
    if (!m_bAllOutputs && !m_Outputs.contains(preset->m_nOutputMode)) continue;
    if (!m_bAllSounds && !m_Sounds.contains(preset->m_nSoundMode)) continue;
    // The preset's type number is the bit width of its mask: 0 when untagged, 3 for mask 4.
    if (!m_bAllTypes && !m_Types.contains(GetPresetTypeNumber(preset->m_nTags))) continue;
    presets.push_back(preset.get());
  }
}

void CPresetsScope::GetParameters(std::vector<unsigned int>& ids) const {
  ids.clear();
  for (int id : m_Params) ids.push_back(static_cast<unsigned int>(id));
}

void CPresetsScope::GetMissingModesInScope(const CQuorAudioPresetSet* set, std::vector<CPresetMode>& modes) const {
  modes.clear();
  // With any '*' section the combinations are unbounded, so no missing modes are listed.
  if (m_bAllOutputs || m_bAllSounds || m_bAllTypes) return;
  for (int outputMode : m_Outputs) {
    for (int soundMode : m_Sounds) {
      for (int type : m_Types) {
        // Each type is used as a single-bit mask, and the shift count is kept within 0..31.
        const unsigned int mask = 1u << (static_cast<unsigned int>(type) & 31u);
        if (set != nullptr && set->FindPreset(outputMode, soundMode, mask) != nullptr) continue;
        modes.push_back(CPresetMode{outputMode, soundMode, type});
      }
    }
  }
}

// For example 0 gives 0, 1 gives 1 and 4 gives 3; for a mask with several bits only the highest
// counts.
int GetPresetTypeNumber(unsigned int tags) { return static_cast<int>(std::bit_width(tags)); }

// The index of the highest set bit, or -1 for an empty mask: mask 4 gives 2.
int GetPresetTypeBit(unsigned int tags) { return static_cast<int>(std::bit_width(tags)) - 1; }

std::string DisplayPresetPrefix(const CQuorAudioPreset* preset) {
  if (preset == nullptr) return {};
  char text[64];
  if (preset->m_nTags == 0) {
    std::snprintf(text, sizeof text, "[%d, %d]", preset->m_nOutputMode, preset->m_nSoundMode);
  } else {
    std::snprintf(text, sizeof text, "[%d, %d, %d]", preset->m_nOutputMode, preset->m_nSoundMode,
                  GetPresetTypeBit(preset->m_nTags));
  }
  return text;
}

std::string DisplayModePrefix(const CPresetMode& mode) {
  char text[64];
  if (mode.m_nType == 0) {
    std::snprintf(text, sizeof text, "[%d, %d]", mode.m_nOutputMode, mode.m_nSoundMode);
  } else {
    std::snprintf(text, sizeof text, "[%d, %d, %d]", mode.m_nOutputMode, mode.m_nSoundMode, mode.m_nType);
  }
  return text;
}

std::string GetParametersString(const std::vector<unsigned int>& ids) {
  // Ids are printed as signed ints, e.g. "(3, 17)".
  if (ids.empty()) return "(none)";
  std::string text = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(static_cast<int>(ids[i]));
  }
  text += ")";
  return text;
}
