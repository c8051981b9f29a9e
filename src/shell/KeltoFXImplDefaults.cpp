// The shell object's default presets: loading the registered preset files,
// registration, reverting a pair, and the names, counts, properties and
// remembered sound modes read from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KeltoFXImpl.h"
#include "KeltoFXInterface.h"
#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "algsys.h"

namespace {

// Source label handed to every ALGSYS_DoTrace call in this file.
constexpr const char* kTraceSource = "Platform/MacOS/QuorAudioShell/ControlQuorAudioAPO_mac";
constexpr const char* kRoot = "HKLM";
constexpr const char* kDefaultPresetPrefix = "DefaultPreset";
// The length of "DefaultPreset", so strncmp accepts any value name that starts with it, with or
// without a tag.
constexpr std::size_t kDefaultPresetPrefixLength = 13;
constexpr const char* kActiveSoundMode = "ActiveSoundMode";
constexpr const char* kType = "Type";
// An enumerated entry reporting this data size is passed over without ending the walk.
constexpr unsigned kValueMissing = 0xFFFFFFFFu;

// Output mode 2 gives "SoundModeOnOutput2", the remembered sound mode for that output.
std::string soundModeOnOutput(int outputMode) { return "SoundModeOnOutput" + std::to_string(outputMode); }
std::string propertyName(unsigned id) { return "Property" + std::to_string(id); }

// The bytes of a binary value of a key, or nothing when the value is missing
// or is not binary data.
std::optional<std::vector<std::uint8_t>> binaryValue(CQuorAudioRegistryPreset& key, const char* name) {
  // A key without a store object or handle gives nothing instead of attempting a read.
  auto* store = static_cast<UserDefaultsUtils*>(key.m_hKeyObject);
  if (store == nullptr || key.m_hKey == nullptr) return std::nullopt;
  return store->getRegestryBinary(key.m_hKey, name);
}

// Parses a registered preset file into a set: RTMX first, then BPAM.
bool parseInto(CQuorAudioPresetSet& set, const unsigned char* data, unsigned size, signed char clear) {
  // The clear flag goes to both parsers; data the first format rejects is tried as the second.
  if (set.LoadDatFile(data, size, nullptr, clear)) return true;
  return set.LoadBinaryFormat2File(data, size, clear);
}

}  // namespace

// ---- loading -----------------------------------------------------------------------

bool CKeltoFXImpl::openDefaultPresetsKey(CQuorAudioRegistryPreset& key) {
  const std::string path = untilNul(m_strDefaultPresetsPath);
  // Without a default-presets path, nothing is opened, so nothing is loaded or registered.
  if (path.empty()) return false;
  return key.SetRegistryKey(kRoot, path.c_str(), 1, registryFlag());
}

// Loads only into an empty set, so callers may invoke it before every lookup. Each DefaultPreset*
// value is merged, in enumeration order, into the same set without clearing.
void CKeltoFXImpl::ReadDefaultPreset() {
  if (!m_presetSet.IsEmpty()) return;
  CQuorAudioRegistryPreset key;
  if (!openDefaultPresetsKey(key)) return;

  // A set that counts as empty may still hold presets that cached user keys
  // fall back on; they stay alive until the keys point into the new set.
  std::vector<std::unique_ptr<CQuorAudioPreset>> previous = std::move(m_presetSet.m_Presets);
  m_presetSet.Clear();

  // Enumeration ends at the first failed read or zero-sized entry, not only at the end of the key.
  for (unsigned index = 0;; ++index) {
    char name[256] = {};
    unsigned nameLength = 255;
    unsigned dataSize = 0;
    if (!key.ReadRegEnum(index, name, &nameLength, nullptr, dataSize, nullptr)) break;
    if (dataSize == 0) break;
    if (dataSize == kValueMissing) continue;
    if (std::strncmp(name, kDefaultPresetPrefix, kDefaultPresetPrefixLength) != 0) continue;
    // Only binary data is a registered file; anything else stored under such
    // a name is passed over.
    const auto bytes = binaryValue(key, name);
    // Empty data, and data too large for the parsers' unsigned size, are passed over.
    if (!bytes || bytes->empty() || bytes->size() > UINT_MAX) continue;
    // An unreadable file is traced and skipped, and the files after it are still merged.
    if (!parseInto(m_presetSet, bytes->data(), static_cast<unsigned>(bytes->size()), 0))
      ALGSYS_DoTrace(kTraceSource, __LINE__, 2, nullptr, "Skipping unreadable default preset \"%s\"", name);
  }
  // Cached user keys are repointed before previous goes out of scope and frees the old presets
  // they fell back on.
  repointUserPresets();
}

// Loads the defaults on first need, then looks up the output, sound and tags in the set.
CQuorAudioPreset* CKeltoFXImpl::GetDefaultPreset(int outputMode, int soundMode, unsigned tags) {
  ReadDefaultPreset();
  return m_presetSet.FindPreset(outputMode, soundMode, tags);
}

// With active output 1, the pair (1, 4) writes SoundModeOnOutput1 and ActiveSoundMode as 4 and
// updates the member. The pair (2, 4) writes only SoundModeOnOutput2.
void CKeltoFXImpl::writeActiveSoundModeFor(int outputMode, int soundMode) {
  m_regActive.WriteReg(soundModeOnOutput(outputMode).c_str(), static_cast<unsigned>(soundMode));
  if (outputMode == m_activeOutputMode) {
    m_activeSoundMode = soundMode;
    m_regActive.WriteReg(kActiveSoundMode, static_cast<unsigned>(soundMode));
  }
}

// ---- registration ------------------------------------------------------------------

bool CKeltoFXImpl::Preset_SaveDefault(const void* data, unsigned size, const char* tag, unsigned flags) {
  // Validates, stores and parses the file, marks default sound modes and default Type in the user
  // keys, reloads the set and reverts each of its pairs. PRESET_REGISTER_REAPPLY skips the first
  // three steps and walks the loaded set instead.
  std::unique_ptr<CQuorAudioPresetSet> parsed;
  CQuorAudioPresetSet* source = &m_presetSet;

  if (flags != PRESET_REGISTER_REAPPLY) {
    if (data == nullptr || size == 0) return false;
    const std::string tagText = tag ? tag : "";
    // Keeps the value name within 255 characters: 13 for the prefix plus 242 for the tag.
    if (tagText.size() > kMaxTagLength) {
      ALGSYS_DoTrace(kTraceSource, __LINE__, 1, nullptr, "Registration tag of %zu characters refused",
                     tagText.size());
      return false;
    }
    parsed = std::make_unique<CQuorAudioPresetSet>();
    // Parsed into a separate set with clearing, so a file that fails here changes neither the
    // store nor the loaded set.
    if (!parseInto(*parsed, static_cast<const unsigned char*>(data), size, 1)) return false;
    // A file that parses but holds no preset would replace a good
    // registration with nothing; one with more pairs than any product has
    // would open a user key per pair.
    if (parsed->GetPresetCount() == 0) {
      ALGSYS_DoTrace(kTraceSource, __LINE__, 1, nullptr, "A preset file without presets is not registered");
      return false;
    }
    // Distinct pairs are counted: presets (0,0) untagged, (0,0) tagged and (1,0) make two pairs.
    std::set<std::pair<int, int>> pairs;
    for (int position = 0; position < parsed->GetPresetCount(); ++position)
      if (const CQuorAudioPreset* preset = parsed->GetPreset(position))
        pairs.emplace(preset->m_nOutputMode, preset->m_nSoundMode);
    if (pairs.size() > kMaxRegisteredPairs) {
      ALGSYS_DoTrace(kTraceSource, __LINE__, 1, nullptr,
                     "A preset file with %zu output/sound mode pairs is not registered (at most %zu)", pairs.size(),
                     kMaxRegisteredPairs);
      return false;
    }

    CQuorAudioRegistryPreset key;
    if (!openDefaultPresetsKey(key)) return false;
    const std::string valueName = kDefaultPresetPrefix + tagText;
    // The new value is in place before the old ones go, so a failed write
    // leaves the previous registration intact.
    if (!key.WriteReg(valueName.c_str(), data, size)) return false;
    std::vector<std::string> names;
    // Every other value of the key is deleted, not only DefaultPreset ones, so the new
    // registration is the key's only value.
    GetRegistryValues(key.m_hKey, std::string(), names);
    for (const std::string& name : names)
      if (name != valueName) DeleteRegValueByKey(key.m_hKeyObject, name.c_str());
    source = parsed.get();
  }

  const int count = source->GetPresetCount();
  // The active pair must be current before writeActiveSoundModeFor compares against it.
  reReadActivePair();
  for (int position = 0; position < count; ++position) {
    // Fields are copied out first: opening a user key may reload the loaded
    // set, which this loop walks when it re-applies.
    const CQuorAudioPreset* preset = source->GetPreset(position);
    if (preset == nullptr) continue;
    const int outputMode = preset->m_nOutputMode;
    const int soundMode = preset->m_nSoundMode;
    const unsigned short presetFlags = preset->m_nFlags;
    const unsigned tags = preset->m_nTags;
    // Negative modes have no user key and are skipped.
    if (outputMode < 0 || soundMode < 0) continue;

    CQuorAudioRegistryPreset* user = GetRegistryPreset_User(outputMode, soundMode, 1);
    // An untagged preset with flag bit 0 becomes the remembered sound mode of its output, and the
    // active one on the active output.
    if ((presetFlags & 1u) != 0 && tags == 0) writeActiveSoundModeFor(outputMode, soundMode);
    const unsigned defaultTags = source->GetDefaultTags(outputMode, soundMode);
    // A zero default tag mask, or a pair without a user key, leaves the stored Type unchanged.
    if (defaultTags != 0 && user != nullptr) user->WriteReg(kType, defaultTags);
  }

  // Cached user keys fall back on presets of the set about to be cleared.
  ClearPresets();
  // Clearing makes ReadDefaultPreset reload from the store, so the set matches what is now
  // registered.
  m_presetSet.Clear();
  ReadDefaultPreset();

  // Every pair of the reloaded set is reverted, which drops the user's values and rewrites the
  // active key for the active pair.
  std::map<int, std::set<int>> modes;
  m_presetSet.GetSoundModesPerOutputMode(modes);
  for (const auto& [outputMode, soundModes] : modes)
    for (const int soundMode : soundModes) Preset_RevertToDefault(outputMode, soundMode);
  return true;
}

bool CKeltoFXImpl::Preset_SaveDefault(const char* path, const char* tag, unsigned flags) {
  // Re-applying needs no file, so the path is ignored.
  if (flags == PRESET_REGISTER_REAPPLY) return Preset_SaveDefault(static_cast<const void*>(nullptr), 0, "", flags);

  // Non-blocking, so that a FIFO cannot hold the caller; the type and size
  // are known before anything is read.
  const int fd = (path && *path) ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    ALGSYS_DoTrace(kTraceSource, __LINE__, 1, nullptr, "Failed to open (\"%s\") file", path ? path : "");
    return false;
  }
  struct stat info {};
  // Only regular files of at most kMaxPresetFileBytes are read, so devices and oversized files are
  // refused before any allocation.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxPresetFileBytes) {
    ALGSYS_DoTrace(kTraceSource, __LINE__, 1, nullptr, "(\"%s\") is no preset file: not a regular file of at most %zu bytes",
                   path, kMaxPresetFileBytes);
    ::close(fd);
    return false;
  }
  // An empty file is refused without a trace.
  if (info.st_size < 1) {
    ::close(fd);
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t read = 0;
  // Reads until the stat size is reached. EINTR retries; end of file or any other error stops the
  // loop, and a short read fails the registration.
  while (read < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + read, bytes.size() - read);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read != bytes.size()) return false;
  // The size fits unsigned because it is capped at kMaxPresetFileBytes.
  return Preset_SaveDefault(static_cast<const void*>(bytes.data()), static_cast<unsigned>(bytes.size()), tag, flags);
}

// Negative modes stand for the active ones. All parameters of the pair's user key are deleted, and
// its remembered sound mode and default Type are restored. For the active pair, the active key is
// rebuilt as well.
bool CKeltoFXImpl::Preset_RevertToDefault(int outputMode, int soundMode) {
  reReadActivePair();
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  ReadDefaultPreset();

  // The user key first: opening it may reload the set the base preset lives in.
  CQuorAudioRegistryPreset* user = GetRegistryPreset_User(outputMode, soundMode, 0);
  const CQuorAudioPreset* base = m_presetSet.FindPreset(outputMode, soundMode, 0);
  // Without an untagged base preset, or without a user key, nothing is reverted.
  if (base == nullptr || user == nullptr) return false;
  const bool defaultFlagged = (base->m_nFlags & 1u) != 0;

  user->DeleteAllParameters();
  if (defaultFlagged) writeActiveSoundModeFor(outputMode, soundMode);
  const unsigned defaultTags = m_presetSet.GetDefaultTags(outputMode, soundMode);
  if (defaultTags != 0) user->WriteReg(kType, defaultTags);

  // Only the active pair rewrites the active key.
  if (outputMode == m_activeOutputMode && soundMode == m_activeSoundMode) {
    unsigned tags = 0;
    // A pair whose Type cannot be read counts as untagged. merged receives the tags preset for
    // those tags, and the copy runs with skipCompare set.
    if (!Preset_GetType(outputMode, soundMode, &tags)) tags = 0;
    CQuorAudioPreset merged;
    m_presetSet.GetTagsPreset(outputMode, soundMode, tags, &merged);
    CopyRegPresetWithTags(user, &m_regActive, &merged, 1);
  }
  return true;
}

// The defaults are not loaded here, so before a load the result is whatever the empty set reports.
// A null output fails only after the lookup.
bool CKeltoFXImpl::Preset_GetDefaultType(int outputMode, int soundMode, unsigned* tags) {
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  const unsigned found = m_presetSet.GetDefaultTags(outputMode, soundMode);
  if (tags == nullptr) return false;
  *tags = found;
  return true;
}

bool CKeltoFXImpl::Preset_GetDefaultParameter(unsigned id, double* value, int outputMode, int soundMode) {
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  // Uses the untagged base preset, whatever the pair's current tags are.
  const CQuorAudioPreset* base = GetDefaultPreset(outputMode, soundMode, 0);
  if (base == nullptr || value == nullptr) return false;
  return base->GetParameterByQAIndex(id, *value, nullptr);
}

// ---- names, counts and sound modes ---------------------------------------------------

bool CKeltoFXImpl::Preset_GetName(void*, char* name, int size, int outputMode, int soundMode, unsigned tags) {
  // size counts characters including the terminator. The name is truncated and always terminated,
  // so "Music" with size 4 gives "Mus".
  if (name == nullptr || size < 1) return false;
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  const CQuorAudioPreset* preset = GetDefaultPreset(outputMode, soundMode, tags);
  if (preset == nullptr) return false;
  std::strncpy(name, preset->m_strName.c_str(), static_cast<std::size_t>(size));
  name[size - 1] = '\0';
  return true;
}

bool CKeltoFXImpl::Preset_GetNameW(wchar_t* name, int size, int outputMode, int soundMode, unsigned tags) {
  if (name == nullptr || size < 1) return false;
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  const CQuorAudioPreset* preset = GetDefaultPreset(outputMode, soundMode, tags);
  if (preset == nullptr) return false;
  // Each char is widened through the global locale's ctype facet, one wchar_t per char; size 4
  // keeps three characters and the terminator.
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
  const std::string& text = preset->m_strName;
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
  for (std::size_t i = 0; i < length; ++i) name[i] = facet.widen(text[i]);
  name[length] = L'\0';
  name[size - 1] = L'\0';
  return true;
}

bool CKeltoFXImpl::Preset_GetOutputName(char* name, int size, int outputMode) {
  ReadDefaultPreset();
  if (name == nullptr || size < 1) return false;
  if (outputMode < 0) outputMode = m_activeOutputMode;
  // Names run parallel to the output mode ids. A missing id, or a name list too short for the id's
  // position, fails.
  const auto& ids = m_presetSet.m_OutputModeIds;
  std::size_t position = 0;
  while (position < ids.size() && static_cast<int>(ids[position]) != outputMode) ++position;
  if (position == ids.size() || position >= m_presetSet.m_OutputModeNames.size()) return false;
  const std::string& text = m_presetSet.m_OutputModeNames[position];
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
  // Copies at most size-1 bytes and terminates.
  std::memcpy(name, text.data(), length);
  name[length] = '\0';
  return true;
}

// Counts are the highest mode seen plus one, not the number of distinct modes. Output modes 0 and
// 3 give 4, and an empty set gives 1 and 1.
bool CKeltoFXImpl::Preset_GetCount(int* outputModeCount, int* soundModeCount) {
  ReadDefaultPreset();
  int highestOutput = 0;
  int highestSound = 0;
  for (int i = 0; i < m_presetSet.GetPresetCount(); ++i) {
    const CQuorAudioPreset* preset = m_presetSet.GetPreset(i);
    if (preset == nullptr) continue;
    highestOutput = std::max(highestOutput, preset->m_nOutputMode);
    highestSound = std::max(highestSound, preset->m_nSoundMode);
  }
  if (outputModeCount) *outputModeCount = highestOutput + 1;
  if (soundModeCount) *soundModeCount = highestSound + 1;
  return true;
}

bool CKeltoFXImpl::Preset_SetProperty(unsigned id, const void* data, unsigned size, int outputMode, int soundMode) {
  reReadActivePair();
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  if (data == nullptr && size != 0) return false;
  // Preset properties live in the pair's user key under Property<id>.
  CQuorAudioRegistryPreset* user = GetRegistryPreset_User(outputMode, soundMode, 0);
  if (user == nullptr) return false;
  return user->WriteReg(propertyName(id).c_str(), data, size);
}

bool CKeltoFXImpl::Preset_GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned,
                                      int outputMode, int soundMode) {
  reReadActivePair();
  if (outputMode < 0) outputMode = m_activeOutputMode;
  if (soundMode < 0) soundMode = m_activeSoundMode;
  CQuorAudioRegistryPreset* user = GetRegistryPreset_User(outputMode, soundMode, 0);
  if (user == nullptr || buffer == nullptr) return false;
  // size is the capacity; returned receives the stored length.
  unsigned length = size;
  if (!user->ReadReg(propertyName(id).c_str(), buffer, length)) return false;
  if (returned) *returned = length;
  return true;
}

bool CKeltoFXImpl::Preset_GetSoundMode(int* soundMode, int outputMode) {
  if (soundMode == nullptr) return false;
  reReadActivePair();
  if (outputMode < 0) outputMode = m_activeOutputMode;
  unsigned value = 0;
  // An output whose sound mode was never remembered fails.
  if (!m_regActive.ReadReg(soundModeOnOutput(outputMode).c_str(), value)) return false;
  *soundMode = static_cast<int>(value);
  return true;
}

bool CKeltoFXImpl::Preset_SetSoundMode(int soundMode, int outputMode) {
  reReadActivePair();
  if (outputMode < 0) outputMode = m_activeOutputMode;
  ReadDefaultPreset();
  // Only a sound mode with an untagged base preset on that output is accepted. Unlike
  // writeActiveSoundModeFor, this leaves the active sound mode unchanged even on the active
  // output.
  if (m_presetSet.FindPreset(outputMode, soundMode, 0) == nullptr) return false;
  return m_regActive.WriteReg(soundModeOnOutput(outputMode).c_str(), static_cast<unsigned>(soundMode));
}
