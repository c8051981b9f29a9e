// The shell object's preset side: the active pair, tag masks, preset
// parameters and the composition of the active values.
#include <set>
#include <string>
#include <vector>

#include "KeltoFXImpl.h"
#include "preset_helpers.h"

namespace {

// Registry root handed to SetRegistryKey for every user preset key that GetRegistryPreset_User
// opens.
constexpr const char* kRoot = "HKLM";
constexpr const char* kActiveOutputMode = "ActiveOutputMode";
constexpr const char* kActiveSoundMode = "ActiveSoundMode";
constexpr const char* kType = "Type";
// Negative mode that Preset_SetActive accepts and stores as is; written as unsigned, so the
// registry value is 0xFFFFFFFE.
constexpr int kModeStoredAsActive = -2;
constexpr int kModeLimit = 65536;  // pair keys keep each mode in 16 bits

// Registry value under m_regActive that remembers the last sound mode used on an output; output 3
// gives "SoundModeOnOutput3".
std::string soundModeOnOutput(int outputMode) { return "SoundModeOnOutput" + std::to_string(outputMode); }

// Sound mode goes in the high 16 bits and output mode in the low 16 bits, so output 2 with sound 5
// gives 0x00050002; repointUserPresets splits keys back the same way.
unsigned pairKey(int outputMode, int soundMode) {
  return (static_cast<unsigned>(soundMode) << 16) | static_cast<unsigned>(outputMode);
}

}  // namespace

// Returns the cached registry preset for a pair, or builds the key path from
// m_strUserModePathFormat and opens it, creating it when create is set. Returns nullptr for modes
// outside 0..65535, an empty format or path, or a failed open. Failures are not cached, so a later
// call tries again. The map owns each preset, and the returned pointer stays valid while its entry
// does.
CQuorAudioRegistryPreset* CKeltoFXImpl::GetRegistryPreset_User(int outputMode, int soundMode, signed char create) {
  if (outputMode < 0 || soundMode < 0 || outputMode >= kModeLimit || soundMode >= kModeLimit) return nullptr;
  const unsigned key = pairKey(outputMode, soundMode);
  if (auto found = m_userPresets.find(key); found != m_userPresets.end()) return found->second.get();
  if (m_strUserModePathFormat.empty()) return nullptr;

  std::string path;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format receives output mode, sound mode and a trailing 0u; the format is a member, not a
  // literal, hence the suppressed warning.
  StringUtils::Format(path, m_strUserModePathFormat.c_str(), outputMode, soundMode, 0u);
#pragma GCC diagnostic pop
  if (path.empty()) return nullptr;
  auto preset = std::make_unique<CQuorAudioRegistryPreset>();
  if (!preset->SetRegistryKey(kRoot, path.c_str(), create, registryFlag())) return nullptr;

  // Registered presets must be loaded before the default for this pair is looked up; the lookup
  // may still yield nullptr for an unregistered pair.
  ReadDefaultPreset();
  preset->m_pDefaultPreset = m_presetSet.FindPreset(outputMode, soundMode, 0);
  CQuorAudioRegistryPreset* result = preset.get();
  // Only keys that opened successfully enter the cache.
  m_userPresets.emplace(key, std::move(preset));
  return result;
}

// Re-runs the default-preset lookup for every cached pair, decoding each map key, so the stored
// pointers follow the current contents of m_presetSet.
void CKeltoFXImpl::repointUserPresets() {
  for (auto& [key, preset] : m_userPresets) {
    const int outputMode = static_cast<int>(key & 0xFFFFu);
    const int soundMode = static_cast<int>(key >> 16);
    preset->m_pDefaultPreset = m_presetSet.FindPreset(outputMode, soundMode, 0);
  }
}

// For each driver parameter, takes the value from tagsPreset when it has one, otherwise from
// source, and skips ids found in neither. A non-active destination is written directly, and any
// failed write makes the result false. For m_regActive, values equal to the live ones are dropped
// unless skipCompare is set; the rest are stored and sent as one IPC array. A null source or
// destination copies nothing and returns true.
bool CKeltoFXImpl::CopyRegPresetWithTags(CQuorAudioRegistryPreset* source, CQuorAudioRegistryPreset* destination,
                                         CQuorAudioPreset* tagsPreset, signed char skipCompare) {
  if (source == nullptr || destination == nullptr) return true;
  const bool toActive = destination == &m_regActive;
  bool result = true;
  std::vector<unsigned> ids;
  std::vector<double> values;

  for (const CParamItem* item = m_paramMap.GetFirstFromDriver(); item != nullptr;
       item = m_paramMap.GetNextFromDriver()) {
    const unsigned id = item->driverIndex;
    double value = 0.0;
    // The tag sub-preset overrides the source, which is how tags change the active values.
    const bool fromTags = tagsPreset != nullptr && tagsPreset->GetParameterByQAIndex(id, value, nullptr);
    if (!fromTags && !source->GetParameter(id, &value)) continue;
    if (!toActive) {
      if (!destination->SetParameter(id, value)) result = false;
      continue;
    }
    // Skipping unchanged values keeps them out of the IPC array.
    if (!skipCompare) {
      double current = 0.0;
      if (GetParameter(id, &current) && current == value) continue;
    }
    ids.push_back(id);
    values.push_back(value);
  }

  // Without IPC access, changed active values are neither stored nor sent, and only the chunk copy
  // below runs.
  if (!ids.empty() && m_ipc.IsAccessAllowed()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // While bypassed, the bypass value is kept aside instead of entering m_regActive, yet it is
      // still sent in the array.
      if (m_bBypass && ids[i] == kBypassParameter)
        keepBypassSavedValue(values[i]);
      else
        m_regActive.SetParameter(ids[i], values[i]);
    }
    m_ipc.SendParametersArray(ids.data(), values.data(), static_cast<unsigned>(ids.size()));
  }

  // Chunk 0 travels only when it fits the copy buffer; a longer one is left
  // where it is.
  unsigned char buffer[kChunkCopySize];
  // size goes in as the buffer capacity and comes back as the chunk length.
  unsigned long size = sizeof buffer;
  if (source->GetChunk(0, buffer, &size) && size <= sizeof buffer) {
    if (!destination->SetChunk(0, buffer, size)) result = false;
  }
  return result;
}

// Applies source onto m_regActive, overlaid with the tag sub-preset of the active pair. The preset
// argument only decides whether ReadDefaultPreset runs first. The copy's result is ignored, so
// this always returns true.
bool CKeltoFXImpl::WriteCurrentActive(CQuorAudioPreset* preset, CQuorAudioRegistryPreset* source,
                                      signed char skipCompare) {
  if (preset == nullptr) ReadDefaultPreset();
  unsigned tags = 0;
  // If the type cannot be read, tags stays 0.
  Preset_GetType(m_activeOutputMode, m_activeSoundMode, &tags);
  CQuorAudioPreset tagsPreset;
  m_presetSet.GetTagsPreset(m_activeOutputMode, m_activeSoundMode, tags, &tagsPreset);
  CopyRegPresetWithTags(source, &m_regActive, &tagsPreset, skipCompare);
  return true;
}

// Resolves PRESET_MODE_ACTIVE, preferring the remembered sound mode of the target output over the
// active one. A non-negative pair switches the active preset, and -2 for either mode is stored as
// is. Other negative modes change nothing and return false. Every path sends a preset-changed
// notification; for example, (-2, -2) stores both modes and returns true.
bool CKeltoFXImpl::Preset_SetActive(int outputMode, int soundMode) {
  // Reload the stored pair first, so PRESET_MODE_ACTIVE refers to current values.
  reReadActivePair();
  if (outputMode == PRESET_MODE_ACTIVE) outputMode = m_activeOutputMode;
  const std::string remembered = soundModeOnOutput(outputMode);
  if (soundMode == PRESET_MODE_ACTIVE) {
    soundMode = m_activeSoundMode;
    unsigned value = 0;
    if (m_regActive.ReadReg(remembered.c_str(), value)) soundMode = static_cast<int>(value);
  }

  bool result = false;
  if (outputMode < 0) {
    if (outputMode == kModeStoredAsActive) {
      m_activeOutputMode = kModeStoredAsActive;
      m_regActive.WriteReg(kActiveOutputMode, static_cast<unsigned>(kModeStoredAsActive));
      result = true;
    }
  } else if (soundMode >= 0) {
    // create=1, so selecting a pair without a registry key creates one.
    CQuorAudioRegistryPreset* key = GetRegistryPreset_User(outputMode, soundMode, 1);
    if (key == nullptr) {
      m_ipc.SendPresetChanged();
      return false;
    }
    unsigned type = 0;
    // Type is seeded from the registered default tags only when it is absent and the default is
    // non-zero.
    if (!key->ReadReg(kType, type)) {
      const unsigned defaults = m_presetSet.GetDefaultTags(outputMode, soundMode);
      if (defaults != 0) key->WriteReg(kType, defaults);
    }
    const bool outputChanged = outputMode != m_activeOutputMode;
    m_activeOutputMode = outputMode;
    m_activeSoundMode = soundMode;
    // For stream types other than 6 and 9, an output change is wrapped in
    // SetDoubleBufferingMode(0) before the active values are written and SetDoubleBufferingMode(1)
    // after.
    const bool bracket = m_streamType != 6 && m_streamType != 9;

    // The members were set above, so WriteCurrentActive and Preset_GetType already see the new
    // pair; these writes persist it.
    m_regActive.WriteReg(remembered.c_str(), static_cast<unsigned>(soundMode));
    m_regActive.WriteReg(kActiveOutputMode, static_cast<unsigned>(outputMode));
    m_regActive.WriteReg(kActiveSoundMode, static_cast<unsigned>(soundMode));

    if (outputChanged && bracket) SetDoubleBufferingMode(0, 0);
    WriteCurrentActive(nullptr, key, 0);
    if (outputChanged && bracket) SetDoubleBufferingMode(1, 0);
    m_ipc.SendPresetChanged();
    return true;
  }

  if (soundMode == kModeStoredAsActive) {
    m_activeSoundMode = kModeStoredAsActive;
    m_regActive.WriteReg(kActiveSoundMode, static_cast<unsigned>(kModeStoredAsActive));
    result = true;
  }
  m_ipc.SendPresetChanged();
  return result;
}

// Returns true when at least one out-pointer is given, even if the modes are negative.
bool CKeltoFXImpl::Preset_GetActive(int* outputMode, int* soundMode) {
  reReadActivePair();
  if (outputMode) *outputMode = m_activeOutputMode;
  if (soundMode) *soundMode = m_activeSoundMode;
  return outputMode != nullptr || soundMode != nullptr;
}

// Expands the mode arguments into sets through GetOutputModes/GetSoundModes and writes into each
// existing user preset without creating any. For the active pair, the live value is also set
// unless the pair's tag sub-preset carries the id.
bool CKeltoFXImpl::Preset_SetParameter(unsigned id, double value, int outputMode, int soundMode) {
  // The pairs are chosen from the registered presets: load them first, or a
  // new object's first write selects nothing.
  ReadDefaultPreset();
  reReadActivePair();
  if (outputMode == PRESET_MODE_ACTIVE) outputMode = m_activeOutputMode;
  if (soundMode == PRESET_MODE_ACTIVE) soundMode = m_activeSoundMode;

  bool result = false;
  std::set<int> outputModes;
  m_presetSet.GetOutputModes(outputMode, outputModes);
  for (const int o : outputModes) {
    std::set<int> soundModes;
    m_presetSet.GetSoundModes(o, soundMode, soundModes);
    for (const int s : soundModes) {
      CQuorAudioRegistryPreset* key = GetRegistryPreset_User(o, s, 0);
      if (key == nullptr) continue;
      // Overwritten on each pair, so the result reports only the last write.
      result = key->SetParameter(id, value);
      if (o != m_activeOutputMode || s != m_activeSoundMode) continue;
      unsigned tags = 0;
      Preset_GetType(o, s, &tags);
      bool carriedBySubPreset = false;
      if (tags != 0) {
        CQuorAudioPreset tagsPreset;
        m_presetSet.GetTagsPreset(o, s, tags, &tagsPreset);
        double ignored = 0.0;
        carriedBySubPreset = tagsPreset.GetParameterByQAIndex(id, ignored, nullptr);
      }
      // A tag-carried id keeps its tag value live, matching the precedence in
      // CopyRegPresetWithTags.
      if (!carriedBySubPreset) SetParameter(id, value);
    }
  }
  return result;
}

// Any negative mode, not only PRESET_MODE_ACTIVE, means the active one; no key is created, so an
// unknown pair returns false.
bool CKeltoFXImpl::Preset_GetParameter(unsigned id, double* value, int outputMode, int soundMode) {
  if (value == nullptr) return false;
  if (outputMode < 0 || soundMode < 0) {
    reReadActivePair();
    if (outputMode < 0) outputMode = m_activeOutputMode;
    if (soundMode < 0) soundMode = m_activeSoundMode;
  }
  CQuorAudioRegistryPreset* key = GetRegistryPreset_User(outputMode, soundMode, 0);
  if (key == nullptr) return false;
  return key->GetParameter(id, value);
}

// Writes Type to every expanded pair that has a key, returning false if any key is missing while
// still writing the others. The active pair is re-applied so new tags take effect at once; no
// notification is sent here.
bool CKeltoFXImpl::Preset_SetType(int outputMode, int soundMode, unsigned tags) {
  bool result = true;
  ReadDefaultPreset();
  reReadActivePair();
  if (outputMode == PRESET_MODE_ACTIVE) outputMode = m_activeOutputMode;
  if (soundMode == PRESET_MODE_ACTIVE) soundMode = m_activeSoundMode;

  std::set<int> outputModes;
  m_presetSet.GetOutputModes(outputMode, outputModes);
  for (const int o : outputModes) {
    std::set<int> soundModes;
    m_presetSet.GetSoundModes(o, soundMode, soundModes);
    for (const int s : soundModes) {
      CQuorAudioRegistryPreset* key = GetRegistryPreset_User(o, s, 0);
      if (key == nullptr) {
        result = false;
        continue;
      }
      key->WriteReg(kType, tags);
      if (o == m_activeOutputMode && s == m_activeSoundMode) WriteCurrentActive(nullptr, key, 0);
    }
  }
  return result;
}

// Uses the active pair as held in members, without re-reading it. A missing Type value yields 0
// and true. The key lookup happens before the tags check, so a null tags pointer can still add a
// cache entry.
bool CKeltoFXImpl::Preset_GetType(int outputMode, int soundMode, unsigned* tags) {
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  if (outputMode < 0 || soundMode < 0) return false;
  CQuorAudioRegistryPreset* key = GetRegistryPreset_User(outputMode, soundMode, 0);
  if (tags == nullptr || key == nullptr) return false;
  *tags = 0;
  unsigned stored = 0;
  if (key->ReadReg(kType, stored)) *tags = stored;
  return true;
}

// Each pair gets (tags & ~disable) | enable, so enable wins for bits in both: tags 0b0110, enable
// 0b0001, disable 0b0100 gives 0b0011. Pairs whose type cannot be read are skipped, and only
// changed ones are written. The notification goes out only when all writes succeed.
bool CKeltoFXImpl::Preset_SetTypeEx(int outputMode, int soundMode, unsigned enable, unsigned disable) {
  bool result = true;
  ReadDefaultPreset();
  reReadActivePair();
  if (outputMode == PRESET_MODE_ACTIVE) outputMode = m_activeOutputMode;
  if (soundMode == PRESET_MODE_ACTIVE) soundMode = m_activeSoundMode;

  std::set<int> outputModes;
  m_presetSet.GetOutputModes(outputMode, outputModes);
  for (const int o : outputModes) {
    std::set<int> soundModes;
    m_presetSet.GetSoundModes(o, soundMode, soundModes);
    for (const int s : soundModes) {
      unsigned tags = 0;
      if (!Preset_GetType(o, s, &tags)) continue;
      const unsigned newTags = (tags & ~disable) | enable;
      if (newTags != tags && !Preset_SetType(o, s, newTags)) result = false;
    }
  }
  if (result) m_ipc.SendPresetChanged();
  return result;
}

// Flags come from the registered default preset for the pair, not from the user registry key.
bool CKeltoFXImpl::Preset_GetFlags(int outputMode, int soundMode, unsigned* flags) {
  reReadActivePair();
  if (outputMode == PRESET_MODE_ACTIVE) outputMode = m_activeOutputMode;
  if (soundMode == PRESET_MODE_ACTIVE) soundMode = m_activeSoundMode;
  if (flags == nullptr) return false;
  ReadDefaultPreset();
  const CQuorAudioPreset* base = m_presetSet.FindPreset(outputMode, soundMode, 0);
  if (base == nullptr) return false;
  *flags = base->m_nFlags;
  return true;
}

// The IPC layer calls the static presetChangedCallBack with this object as user data; the caller's
// callback and data are kept in members.
bool CKeltoFXImpl::Preset_RegisterChangeNotification(KeltoFXPresetChangeCallback callback, void* userData) {
  m_pPresetChangeCallback = callback;
  m_pPresetChangeUserData = userData;
  m_ipc.m_pPresetCallback = &CKeltoFXImpl::presetChangedCallBack;
  m_ipc.m_pPresetUserData = this;
  return m_ipc.StartAutoRead();
}

// Unlike the preset path, the caller's array callback and data go straight to the IPC layer.
bool CKeltoFXImpl::RegisterChangeNotification_Array(KeltoFXParametersArrayChangeCallback callback,
                                                    void* userData) {
  m_pParametersArrayCallback = callback;
  m_pParametersArrayUserData = userData;
  m_ipc.m_pArrayCallback = callback;
  m_ipc.m_pArrayUserData = userData;
  return m_ipc.StartAutoRead();
}
