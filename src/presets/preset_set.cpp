/*
 * Holds an ordered list of presets that the set owns, each on its own heap object, together with
 * product header and version fields and output mode names and ids. Copying clones each preset, and
 * AddPreset and AppendPresetSet also store copies, so callers keep ownership of what they pass in.
 * Lookups match presets by output mode, sound mode, tags or name. Two GetPreset overloads append a
 * new preset when no match exists. The pointers they return remain valid until that preset is
 * deleted or the set is cleared. Equality compares only the presets, position by position.
 */
#include "preset_set.h"

#include <cstddef>
#include <utility>

// These clipboard ids are shared by all sets and start at 0; GetClipboardID reads them.
unsigned int CQuorAudioPresetSet::m_nParametersClipboardID = 0;
unsigned int CQuorAudioPresetSet::m_nPresetClipboardID = 0;
unsigned int CQuorAudioPresetSet::m_nOutputModeClipboardID = 0;

namespace {

// Only a backslash separates folders here: the paths come from the store, which
// keeps the registry's spelling.
std::string presetNameFromPath(const std::string& path) {
  // Example: "a.b\\mix.qap" gives "mix". A dot before the last backslash is not treated as an
  // extension.
  const std::size_t slash = path.rfind('\\');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t end = path.size();
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= base) end = dot;
  std::string name = path.substr(base, end - base);
  // The name is cut to at most 254 characters.
  if (name.size() > 254) name.resize(254);
  return name;
}

}  // namespace

// The members are default-constructed first and then filled by operator=.
CQuorAudioPresetSet::CQuorAudioPresetSet(const CQuorAudioPresetSet& other) { *this = other; }

CQuorAudioPresetSet& CQuorAudioPresetSet::operator=(const CQuorAudioPresetSet& other) {
  if (this == &other) return *this;
  m_strName = other.m_strName;
  m_nProductType = other.m_nProductType;
  m_nHeaderByte = other.m_nHeaderByte;
  m_nVersionMajor = other.m_nVersionMajor;
  m_nVersionMinor = other.m_nVersionMinor;
  m_nVersionSubminor = other.m_nVersionSubminor;
  m_nHeaderWord = other.m_nHeaderWord;
  m_OutputModeNames = other.m_OutputModeNames;
  m_OutputModeIds = other.m_OutputModeIds;
  m_strError = other.m_strError;
  // Each non-null preset is cloned into a new object, so the two sets share no presets. Null
  // entries are dropped.
  for (const auto& preset : other.m_Presets) {
    if (preset) m_Presets.push_back(std::make_unique<CQuorAudioPreset>(*preset));
  }
  return *this;
}

// Resets only the header and version numbers. Names, output modes and presets stay untouched.
void CQuorAudioPresetSet::Init() {
  m_nProductType = 0;
  m_nHeaderByte = 0;
  m_nVersionMajor = 0;
  m_nVersionMinor = 0;
  m_nVersionSubminor = 0;
  m_nHeaderWord = 0;
}

void CQuorAudioPresetSet::Clear() {
  m_Presets.clear();
  Init();
  m_OutputModeNames.clear();
  m_OutputModeIds.clear();
  m_strName.clear();
  m_strError.clear();
}

// A set with no presets, or with only null or empty presets, counts as empty.
bool CQuorAudioPresetSet::IsEmpty() const {
  for (const auto& preset : m_Presets) {
    if (preset && !preset->IsEmpty()) return false;
  }
  return true;
}

void CQuorAudioPresetSet::SetProductVersion(unsigned char major, unsigned char minor, unsigned char subminor) {
  m_nVersionMajor = major;
  m_nVersionMinor = minor;
  m_nVersionSubminor = subminor;
}

void CQuorAudioPresetSet::GetProductVersion(unsigned char& major, unsigned char& minor,
                                            unsigned char& subminor) const {
  major = m_nVersionMajor;
  minor = m_nVersionMinor;
  subminor = m_nVersionSubminor;
}

int CQuorAudioPresetSet::AddPreset(const CQuorAudioPreset* preset) {
  if (preset == nullptr) return -1;
  // The set stores a copy, and the caller's preset stays the caller's. Returns the new preset's
  // index.
  m_Presets.push_back(std::make_unique<CQuorAudioPreset>(*preset));
  return static_cast<int>(m_Presets.size()) - 1;
}

bool CQuorAudioPresetSet::DeletePreset(int position) {
  if (position < 0 || static_cast<std::size_t>(position) >= m_Presets.size()) return false;
  // Later presets move down by one index. A pointer to the erased preset becomes dangling.
  m_Presets.erase(m_Presets.begin() + position);
  return true;
}

int CQuorAudioPresetSet::GetPresetCount() const { return static_cast<int>(m_Presets.size()); }

CQuorAudioPreset* CQuorAudioPresetSet::GetPreset(int position) const {
  if (position < 0 || static_cast<std::size_t>(position) >= m_Presets.size()) return nullptr;
  return m_Presets[static_cast<std::size_t>(position)].get();
}

int CQuorAudioPresetSet::FindPresetIndex(const CQuorAudioPreset* preset) const {
  if (preset == nullptr) return -1;
  for (std::size_t i = 0; i < m_Presets.size(); ++i) {
    // Matches by address rather than by content, so an equal copy held elsewhere returns -1.
    if (m_Presets[i].get() == preset) return static_cast<int>(i);
  }
  return -1;
}

// Tags must match exactly. The first match in list order is returned.
CQuorAudioPreset* CQuorAudioPresetSet::FindPreset(int outputMode, int soundMode, unsigned int tags) const {
  for (const auto& preset : m_Presets) {
    if (preset && preset->m_nOutputMode == outputMode && preset->m_nSoundMode == soundMode &&
        preset->m_nTags == tags) {
      return preset.get();
    }
  }
  return nullptr;
}

// Tags are ignored, so the first preset of the pair is returned whatever its tags. A new untagged
// preset is appended only when the pair is absent.
CQuorAudioPreset* CQuorAudioPresetSet::GetPreset(int outputMode, int soundMode, const char* path) {
  for (const auto& preset : m_Presets) {
    if (preset && preset->m_nOutputMode == outputMode && preset->m_nSoundMode == soundMode) return preset.get();
  }
  return AppendPairPreset(outputMode, soundMode, path);
}

CQuorAudioPreset* CQuorAudioPresetSet::AppendPairPreset(int outputMode, int soundMode, const char* path) {
  auto created = std::make_unique<CQuorAudioPreset>();
  created->m_nOutputMode = outputMode;
  created->m_nSoundMode = soundMode;
  // Only a non-empty path sets the source path and the name derived from it.
  if (path != nullptr && path[0] != '\0') {
    created->m_strSourcePath = path;
    created->m_strName = presetNameFromPath(created->m_strSourcePath);
  }
  m_Presets.push_back(std::move(created));
  return m_Presets.back().get();
}

// A null name is looked up as an empty string. With create set, a missing name gets a new preset
// that carries only that name.
CQuorAudioPreset* CQuorAudioPresetSet::GetPreset(const char* name, bool create) {
  const std::string wanted = name ? name : "";
  for (const auto& preset : m_Presets) {
    if (preset && preset->m_strName == wanted) return preset.get();
  }
  if (!create) return nullptr;
  auto created = std::make_unique<CQuorAudioPreset>();
  created->m_strName = wanted;
  m_Presets.push_back(std::move(created));
  return m_Presets.back().get();
}

void CQuorAudioPresetSet::FindPresetWithTags(int outputMode, int soundMode, unsigned int tags,
                                             CQuorAudioPreset** presets, unsigned int& count,
                                             unsigned int capacity) const {
  // count is reset even when the output array is null. Matching stops once capacity entries are
  // filled.
  count = 0;
  if (presets == nullptr) return;
  for (const auto& preset : m_Presets) {
    if (count >= capacity) return;
    if (preset && preset->m_nOutputMode == outputMode && preset->m_nSoundMode == soundMode &&
        (preset->m_nTags & tags) != 0) {
      presets[count++] = preset.get();
    }
  }
}

void CQuorAudioPresetSet::GetTagsPreset(int outputMode, int soundMode, unsigned int tags,
                                        CQuorAudioPreset* target) const {
  if (target == nullptr) return;
  for (const auto& preset : m_Presets) {
    if (preset && preset->m_nOutputMode == outputMode && preset->m_nSoundMode == soundMode &&
        preset->m_nTags != 0 && (preset->m_nTags & tags) == preset->m_nTags) {
      target->MergeFromPreset(preset.get(), 0);
    }
  }
}

unsigned int CQuorAudioPresetSet::GetDefaultTags(int outputMode, int soundMode) const {
  unsigned int tags = 0;
  for (const auto& preset : m_Presets) {
    if (preset && preset->m_nOutputMode == outputMode && preset->m_nSoundMode == soundMode &&
        (preset->m_nFlags & 1u) != 0) {
      // The result is the union of the tags of every default preset of the pair.
      tags |= preset->m_nTags;
    }
  }
  return tags;
}

void CQuorAudioPresetSet::GetOutputModes(int outputMode, std::set<int>& modes) const {
  // A non-negative mode is added as given, PRESET_MODE_ALL adds every mode in use, and any other
  // negative value adds nothing.
  if (outputMode >= 0) {
    modes.insert(outputMode);
  } else if (outputMode == PRESET_MODE_ALL) {
    for (const auto& preset : m_Presets) {
      if (preset) modes.insert(preset->m_nOutputMode);
    }
  }
}

void CQuorAudioPresetSet::GetSoundModes(int outputMode, int soundMode, std::set<int>& modes) const {
  if (soundMode >= 0) {
    modes.insert(soundMode);
  } else if (soundMode == PRESET_MODE_ALL && modes.empty()) {
    std::map<int, std::set<int>> perOutputMode;
    GetSoundModesPerOutputMode(perOutputMode);
    const auto found = perOutputMode.find(outputMode);
    if (found != perOutputMode.end()) modes = found->second;
  }
}

void CQuorAudioPresetSet::GetSoundModesPerOutputMode(std::map<int, std::set<int>>& modes) const {
  for (const auto& preset : m_Presets) {
    if (preset) modes[preset->m_nOutputMode].insert(preset->m_nSoundMode);
  }
}

void CQuorAudioPresetSet::AppendPresetSet(const CQuorAudioPresetSet& other, int position) {
  // Copy first: appending a set to itself must not walk a list that grows.
  std::vector<std::unique_ptr<CQuorAudioPreset>> copies;
  for (const auto& preset : other.m_Presets) {
    if (preset) copies.push_back(std::make_unique<CQuorAudioPreset>(*preset));
  }
  // A negative position appends each copy at the end. A position past the end is clamped to the
  // end.
  if (position < 0 || static_cast<std::size_t>(position) > m_Presets.size()) {
    position = position < 0 ? -1 : static_cast<int>(m_Presets.size());
  }
  for (auto& copy : copies) {
    if (position < 0) {
      m_Presets.push_back(std::move(copy));
    } else {
      m_Presets.insert(m_Presets.begin() + position, std::move(copy));
    }
  }
}

// No clipboard is ever reported as available, and the current clipboard id is always 0.
bool CQuorAudioPresetSet::IsClipboardAvailable(unsigned int /*kind*/) { return false; }

unsigned int CQuorAudioPresetSet::GetCurrentClipboardID() { return 0; }

unsigned int CQuorAudioPresetSet::GetClipboardID(unsigned int kind) {
  switch (kind) {
    case 1: return m_nParametersClipboardID;
    case 2: return m_nPresetClipboardID;
    case 3: return m_nOutputModeClipboardID;
    // Kinds 1 to 3 map to the shared clipboard ids; any other kind is returned unchanged.
    default: return kind;
  }
}

bool operator==(const CQuorAudioPresetSet& a, const CQuorAudioPresetSet& b) {
  // Only the presets are compared, in order. Name, product type and version do not take part.
  if (a.m_Presets.size() != b.m_Presets.size()) return false;
  for (std::size_t i = 0; i < a.m_Presets.size(); ++i) {
    const CQuorAudioPreset* pa = a.m_Presets[i].get();
    const CQuorAudioPreset* pb = b.m_Presets[i].get();
    if (pa == nullptr || pb == nullptr) {
      // Two null entries at the same position count as equal; a null entry against a preset does
      // not.
      if (pa != pb) return false;
      continue;
    }
    if (*pa != *pb) return false;
  }
  return true;
}

bool operator!=(const CQuorAudioPresetSet& a, const CQuorAudioPresetSet& b) { return !(a == b); }
