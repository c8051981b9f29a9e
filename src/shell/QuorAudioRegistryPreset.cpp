/*
 * Implements the registry-backed preset. It keeps a malloc'ed copy of the key text root\path and a
 * key object from the store's C interface. Named reads and writes go through the key object, while
 * clearing all values and listing names go by the key text. SetRegistryKey must succeed before the
 * other calls can reach the store. Clear releases both and the destructor calls it. Parameters and
 * chunks are named Param<id> and Chunk<id>, and a read of them that misses in the store asks
 * m_pDefaultPreset when one is set.
 */
#include "QuorAudioRegistryPreset.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RegistryWrapper.h"
#include "algsys.h"
#include "UserDefaultsUtils.h"

namespace {

// Builds a value name from a prefix and a decimal id: prefix "Param" and id 7 give "Param7".
std::string valueName(const char* prefix, unsigned int id) { return prefix + std::to_string(id); }

}  // namespace

CQuorAudioRegistryPreset::~CQuorAudioRegistryPreset() { Clear(); }

void CQuorAudioRegistryPreset::Clear() {
  // m_hKey guards the release of both members; clearMembers ignores a null key object, so a key
  // text whose key object could not be made is still freed here.
  if (m_hKey != nullptr) {
    ::clearMembers(m_hKeyObject);
    m_hKeyObject = nullptr;
    std::free(m_hKey);
    m_hKey = nullptr;
  }
  // The default preset is not owned, so only the pointer is dropped; a preset reopened later has
  // no fallback until the owner sets one again.
  m_pDefaultPreset = nullptr;
}

bool CQuorAudioRegistryPreset::SetRegistryKey(const char* root, const char* path, signed char /*create*/,
                                              unsigned int /*flags*/) {
  if (m_hKey != nullptr) {
    Clear();
    return false;
  }
  // A null root adds nothing before the backslash, which is always added, so root "HKLM" with a
  // null path gives "HKLM\".
  std::string key(root ? root : "");
  key += '\\';
  if (path) key += path;
  // Kept as a malloc'ed C string with its terminator because Clear frees it with free and
  // GetKeyText hands it out.
  m_hKey = static_cast<char*>(std::malloc(key.size() + 1));
  if (m_hKey == nullptr) return false;
  std::memcpy(m_hKey, key.c_str(), key.size() + 1);
  // The host owns its stdout; the key goes to the trace like every other
  // diagnostic of the library.
  ALGSYS_DoTrace(__FILE__, __LINE__, 5, nullptr, "m_hKey = %s", m_hKey);
  // When no key object comes back, m_hKey stays set, so the next call goes through Clear and
  // answers false before a retry can open the key.
  m_hKeyObject = ::SetRegistryKey(m_hKey);
  return m_hKeyObject != nullptr;
}

bool CQuorAudioRegistryPreset::DeleteAllParameters() {
  if (m_hKey == nullptr) return false;
  // Goes by key text through the process-wide store object rather than m_hKeyObject.
  return ::DeleteAllParameters(m_hKey);
}

bool CQuorAudioRegistryPreset::DeleteParameter(unsigned int id) {
  return ::DeleteRegValueByKey(m_hKeyObject, valueName("Param", id).c_str());
}

bool CQuorAudioRegistryPreset::SetParameter(unsigned int id, double value) {
  return ::WriteRegDouble(m_hKeyObject, valueName("Param", id).c_str(), value);
}

bool CQuorAudioRegistryPreset::GetParameter(unsigned int id, double* value) {
  if (value == nullptr) return false;
  // A stored value wins; any failed read (missing value, no key object) falls back to the default
  // preset under the same id.
  if (::ReadRegDouble(m_hKeyObject, valueName("Param", id).c_str(), value)) return true;
  if (m_pDefaultPreset != nullptr) return m_pDefaultPreset->GetParameterByQAIndex(id, *value, nullptr);
  return false;
}

bool CQuorAudioRegistryPreset::SetChunk(unsigned int id, const void* data, unsigned long size) {
  // The store takes a 32-bit size, so a larger size is refused here.
  if (size > UINT_MAX) return false;
  return ::WriteRegData(m_hKeyObject, valueName("Chunk", id).c_str(), data, static_cast<std::uint32_t>(size));
}

bool CQuorAudioRegistryPreset::GetChunk(unsigned int id, void* buffer, unsigned long* size) {
  if (buffer == nullptr || size == nullptr) return false;
  // Capacities above UINT_MAX are clamped for the store call; a failed store read leaves *size as
  // given, so the fallback below still checks against the caller's own capacity.
  std::uint32_t capacity = *size > UINT_MAX ? UINT_MAX : static_cast<std::uint32_t>(*size);
  if (::ReadRegData(m_hKeyObject, valueName("Chunk", id).c_str(), buffer, &capacity)) {
    *size = capacity;
    return true;
  }
  // The preset's GetChunk takes an int id, so ids above INT_MAX have no fallback.
  if (m_pDefaultPreset == nullptr || id > static_cast<unsigned int>(INT_MAX)) return false;
  std::vector<unsigned char> bytes;
  if (!m_pDefaultPreset->GetChunk(static_cast<int>(id), nullptr, bytes)) return false;
  // The preset's chunk gets the same bound as the stored one.
  if (bytes.size() > *size) return false;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return true;
}

bool CQuorAudioRegistryPreset::WriteReg(const char* name, double value) {
  return ::WriteRegDouble(m_hKeyObject, name, value);
}

bool CQuorAudioRegistryPreset::WriteReg(const char* name, unsigned int value) {
  return ::WriteRegDWORD(m_hKeyObject, name, value);
}

bool CQuorAudioRegistryPreset::WriteReg(const char* name, const void* data, unsigned int size) {
  return ::WriteRegData(m_hKeyObject, name, data, size);
}

bool CQuorAudioRegistryPreset::WriteReg(const char* name, const char* text) {
  return ::WriteRegString(m_hKeyObject, name, text);
}

bool CQuorAudioRegistryPreset::ReadReg(const char* name, double& value) {
  return ::ReadRegDouble(m_hKeyObject, name, &value);
}

bool CQuorAudioRegistryPreset::ReadReg(const char* name, unsigned int& value) {
  return ::ReadRegDWORD(m_hKeyObject, name, &value);
}

bool CQuorAudioRegistryPreset::ReadReg(const char* name, void* buffer, unsigned int& size) {
  return ::ReadRegData(m_hKeyObject, name, buffer, &size);
}

bool CQuorAudioRegistryPreset::ReadReg(const char* name, char* text, unsigned int capacity) {
  return ::ReadRegString(m_hKeyObject, name, text, capacity);
}

bool CQuorAudioRegistryPreset::ReadRegEnum(unsigned int index, char* name, unsigned int* nameLength, void* /*data*/,
                                           unsigned int& dataSize, unsigned int* /*type*/) {
  if (m_hKey == nullptr || m_hKeyObject == nullptr || name == nullptr || nameLength == nullptr) return false;
  std::vector<std::string> names;
  // The key is listed afresh on each call, so index refers to the listing at that moment; values
  // added or removed between calls shift the positions.
  if (!GetRegistryValues(m_hKey, std::string(), names)) return false;
  if (index >= names.size()) return false;
  const std::string& found = names[index];
  // name must hold found.size() + 1 bytes: with *nameLength 5 a five-character name fits, a
  // six-character one fails and leaves name and *nameLength as they were.
  if (found.size() > *nameLength) return false;
  std::memcpy(name, found.c_str(), found.size() + 1);
  *nameLength = static_cast<unsigned int>(found.size());
  // 0xFFFFFFFF when the value has vanished between the listing and this read.
  dataSize = ::GetRegDataSize(m_hKeyObject, found.c_str());
  return true;
}
