// Shared machinery of the preset rule checks: the report line primitive, the
// structured report, the preset scope (which presets, missing modes and
// parameter ids a rule applies to) and the texts that report lines print for
// presets and id lists.
//
// Report text: the caller owns one std::string per run; every failed check
// appends exactly one line ending in "\r\n", a passed check appends nothing.
//
// Scope text: up to four sections separated by '|' (output modes, sound modes,
// type numbers, parameter ids); each a ','-separated list of numbers, ranges
// "a-b" and '*' (all; first three sections only). "*|*|0" selects every base
// preset, "0|*|3-4" the presets of output mode 0 with type numbers 3 and 4.
// A section left out stays empty, so "*|*" selects nothing.
//
// Two readings of a tag mask: the type number (1 + index of the top bit, or 0
// for an empty mask) picks presets within a scope; the type bit
// (the position of the highest set bit) is what the report prefixes print.
//
// Thread contract: nothing here keeps state between calls; each object belongs
// to one thread. The rule checks that use it run on the caller's thread.
#pragma once

#include <concepts>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

class CQuorAudioPreset;
class CQuorAudioPresetSet;

// Appends the formatted line and "\r\n" to report when passed is false; a line
// longer than 1023 characters is cut there. Answers passed. Nothing is
// formatted for a passed check.
bool TestAndReport(std::string& report, bool passed, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The same for a format held in a string (the format is always interpreted, so
// a finished message must carry no '%').
bool TestAndReportFormat(std::string& report, bool passed, const char* format, ...);
template <typename Format, typename... Args>
  requires std::same_as<std::remove_cvref_t<Format>, std::string>
bool TestAndReport(std::string& report, bool passed, Format&& format, Args... args) {
  return TestAndReportFormat(report, passed, format.c_str(), args...);
}

// One entry of a structured report; the defaults are those of a preset that
// names no mode.
struct CTestItem {
  std::string m_strText;
  int m_nOutputMode = -1;
  int m_nSoundMode = -1;
  int m_nType = 0;
};

// The structured counterpart of the report text for outside callers; entries
// are kept in the order added and never removed.
class CTestReport {
 public:
  void Add(std::string text, int outputMode, int soundMode, int type);
  int GetCount() const { return static_cast<int>(m_Items.size()); }
  // Null for a position outside the list.
  const CTestItem* GetItem(int position) const;

  std::vector<CTestItem> m_Items;
};

// A mode triple a scope names: output mode, sound mode and a tag bit position
// (the preset it stands for has the tag mask 1 << m_nType).
struct CPresetMode {
  int m_nOutputMode = 0;
  int m_nSoundMode = 0;
  int m_nType = 0;
};

// One parameter rule for the list form of Test_Parameter.
struct CPresetParameterInfo {
  int m_nCheckExistence;
  int m_nCheckValue;
  unsigned int m_nParameterId;
  double m_dValue;
};

class CPresetsScope {
 public:
  explicit CPresetsScope(const char* scope);
  virtual ~CPresetsScope() = default;

  // Replaces the scope with the one the text names; a null or malformed text
  // gives a smaller (possibly empty) scope.
  void SetScope(const char* scope);
  // The set's presets that lie in the scope, in list order (owned by the set).
  void GetPresetsInScope(const CQuorAudioPresetSet* set, std::vector<CQuorAudioPreset*>& presets) const;
  // The parameter section in ascending order (as signed numbers).
  void GetParameters(std::vector<unsigned int>& ids) const;
  // Every (output, sound, tag bit) combination of the scope without a preset
  // of exactly that mask; nothing when a section holds '*'.
  void GetMissingModesInScope(const CQuorAudioPresetSet* set, std::vector<CPresetMode>& modes) const;

  std::set<int> m_Outputs;
  std::set<int> m_Sounds;
  std::set<int> m_Types;
  std::set<int> m_Params;
  bool m_bAllOutputs = false;
  bool m_bAllSounds = false;
  bool m_bAllTypes = false;
};

// One tokenizer step of the scope text: a number (or '*' as -2) and the
// character after it. False, leaving the position, when no number starts there.
bool GetNextNumberAndToken(const char*& position, int& value, char& token);

// 1 + index of the top bit; 0 for an empty mask.
int GetPresetTypeNumber(unsigned int tags);
// The position of the highest set bit; -1 for mask 0.
int GetPresetTypeBit(unsigned int tags);

// "[o, s]" for a base preset, "[o, s, bit]" for a sub-preset; "" for null.
std::string DisplayPresetPrefix(const CQuorAudioPreset* preset);
// "[o, s]" when m_nType is 0, else "[o, s, type]".
std::string DisplayModePrefix(const CPresetMode& mode);
// "(none)" or "(27, 153)".
std::string GetParametersString(const std::vector<unsigned int>& ids);
