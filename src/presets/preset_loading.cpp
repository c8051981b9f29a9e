// The preset set's door to the outside: format recognition, loading from files
// and memory, the registered default presets in the registry store, and moving
// one preset into or out of a shell instance.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "preset_set.h"
#include "preset_shell_services.h"

namespace {

std::atomic<const PresetShellServices*> g_services{nullptr};

constexpr const char* kDefaultPresetPrefix = "DefaultPreset";
constexpr std::size_t kDefaultPresetPrefixLength = 13;
constexpr const char* kErrorOpenFile = "Failed to open file: ";
constexpr const char* kErrorRegistry = "Failed to read from registry";
constexpr std::size_t kChunkBufferSize = 2048;

// Reads a regular file whole. Anything else (a folder, a device, a pipe) and
// files beyond the 32-bit sizes of the readers are refused before anything is
// allocated.
bool readWholeFile(const char* path, std::vector<unsigned char>& bytes) {
  if (path == nullptr || path[0] == '\0') return false;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  struct stat info {};
  bool ok = ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            static_cast<std::uint64_t>(info.st_size) < std::numeric_limits<unsigned int>::max();
  if (ok) {
    bytes.assign(static_cast<std::size_t>(info.st_size), 0);
    ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  return ok;
}

// A shell instance for the duration of one operation: the caller's, or a
// temporary one of stream type 0.
class ShellScope {
 public:
  ShellScope(const PresetShellServices* services, void* shell) : m_services(services), m_shell(shell) {
    if (m_shell == nullptr && m_services != nullptr && m_services->initialize != nullptr) {
      m_shell = m_services->initialize(nullptr, 0, nullptr);
      m_owned = m_shell != nullptr;
    }
  }
  ~ShellScope() {
    if (m_owned && m_services->uninitialize != nullptr) m_services->uninitialize(m_shell);
  }
  ShellScope(const ShellScope&) = delete;
  ShellScope& operator=(const ShellScope&) = delete;

  void* get() const { return m_shell; }

 private:
  const PresetShellServices* m_services;
  void* m_shell;
  bool m_owned = false;
};

// Releases a value buffer the store handed out.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

void SetPresetShellServices(const PresetShellServices* services) {
  g_services.store(services, std::memory_order_release);
}

const PresetShellServices* GetPresetShellServices() { return g_services.load(std::memory_order_acquire); }

bool CQuorAudioPresetSet::LoadFileFromBinary(const unsigned char* data, unsigned int size, const char* name) {
  const char* text = reinterpret_cast<const char*>(data);
  const bool loaded = LoadDatFile(data, size, name, 1) || LoadInfFile(text, size) ||
                      LoadPolentraIniFile(text, size) || LoadBinaryFormat2File(data, size, 1);
  if (!loaded) return false;
  for (auto& preset : m_Presets) {
    if (preset) preset->SortParameters();
  }
  return true;
}

bool CQuorAudioPresetSet::LoadFile(const char* path) {
  std::vector<unsigned char> bytes;
  if (!readWholeFile(path, bytes)) {
    m_strError = std::string(kErrorOpenFile) + (path ? path : "");
    return false;
  }
  const auto size = static_cast<unsigned int>(bytes.size());
  // The text readers stop at a zero byte; one behind the data keeps any reader
  // that treats the buffer as a C string inside it.
  bytes.push_back(0);
  return LoadFileFromBinary(bytes.data(), size, path);
}

bool CQuorAudioPresetSet::LoadFile(const char* path, std::vector<CQuorAudioPresetSet*>& sets) {
  auto set = std::make_unique<CQuorAudioPresetSet>();
  if (!set->LoadFile(path)) return false;
  sets.push_back(set.release());
  return true;
}

bool CQuorAudioPresetSet::LoadData(const char* name, const unsigned char* data, unsigned int size,
                                   std::vector<CQuorAudioPresetSet*>& sets) {
  auto set = std::make_unique<CQuorAudioPresetSet>();
  if (!set->LoadFileFromBinary(data, size, name)) return false;
  sets.push_back(set.release());
  return true;
}

CQuorAudioPresetSet* CQuorAudioPresetSet::GetQuorAudioPresetSet(const std::vector<unsigned char>& bytes,
                                                               const std::string& tag) {
  if (bytes.size() > std::numeric_limits<unsigned int>::max()) return nullptr;
  auto set = std::make_unique<CQuorAudioPresetSet>();
  set->m_strTag = tag;
  if (!set->LoadFileFromBinary(bytes.data(), static_cast<unsigned int>(bytes.size()), "")) return nullptr;
  if (set->m_Presets.empty()) return nullptr;
  return set.release();
}

bool CQuorAudioPresetSet::ParseRegistryData(const unsigned char* /*data*/, unsigned int /*size*/,
                                            std::vector<CQuorAudioPresetSet*>& /*sets*/) {
  return false;
}

bool CQuorAudioPresetSet::LoadRegisteredPreset(int apoType) {
  const char* path = GetRegistryPathByApoType(apoType);
  if (path == nullptr) return false;
  return LoadFromRegistry("HKLM", path, kDefaultPresetPrefix);
}

bool CQuorAudioPresetSet::LoadFromRegistry(const char* root, const char* path, const char* /*prefix*/) {
  const PresetShellServices* services = GetPresetShellServices();
  if (services == nullptr || services->getRegistryValues == nullptr || services->getRegistryBinary == nullptr ||
      root == nullptr) {
    return false;
  }
  const std::string keyPath = path ? path : "";
  std::string rootCopy = root;
  std::vector<std::string> names;
  services->getRegistryValues(rootCopy.data(), keyPath, names);

  bool result = false;
  bool cleared = false;
  for (const std::string& valueName : names) {
    if (valueName.compare(0, kDefaultPresetPrefixLength, kDefaultPresetPrefix) != 0) continue;
    unsigned char* raw = nullptr;
    std::uint32_t size = 0;
    if (!services->getRegistryBinary(root, keyPath.c_str(), valueName.c_str(), &raw, &size)) {
      if (!result) m_strError = kErrorRegistry;
      continue;
    }
    const std::unique_ptr<unsigned char, FreeDeleter> buffer(raw);
    CQuorAudioPresetSet loaded;
    result = loaded.LoadFileFromBinary(buffer.get(), size, "");
    if (!result) {
      // What a failed parse leaves behind (some presets, a zeroed header) is
      // no registered file: the set keeps what the good values gave it.
      m_strError = kErrorRegistry;
      continue;
    }
    if (!cleared) {
      Clear();
      cleared = true;
    }
    AppendPresetSet(loaded, -1);
    m_strName = loaded.m_strName;
    m_nProductType = loaded.m_nProductType;
    m_nHeaderByte = loaded.m_nHeaderByte;
    m_nVersionMajor = loaded.m_nVersionMajor;
    m_nVersionMinor = loaded.m_nVersionMinor;
    m_nVersionSubminor = loaded.m_nVersionSubminor;
    m_nHeaderWord = loaded.m_nHeaderWord;
    m_OutputModeNames = loaded.m_OutputModeNames;
    m_OutputModeIds = loaded.m_OutputModeIds;
  }
  return result;
}

bool CQuorAudioPresetSet::LoadRegisteredPresetByTag(int /*apoType*/, const char* /*tag*/) { return false; }

bool CQuorAudioPresetSet::LoadFromRegistryByTag(const char* /*root*/, const char* /*path*/, const char* /*tag*/) {
  return false;
}

bool CQuorAudioPresetSet::SaveRegisteredPreset(int apoType) {
  // Stream types 0 and 2 are the edition the shell opens for a null stream
  // name. Types 4 and 11 (and any other number) have no row and pass no name
  // either. The remaining rows name editions this shell library does not
  // serve; opening type 0 for them would overwrite that edition's registered
  // file with another edition's, so they are refused.
  const bool servedElsewhere = apoType == 1 || apoType == 3 || (apoType >= 5 && apoType <= 10) || apoType == 12 ||
                               apoType == 13;
  if (servedElsewhere) return false;

  std::vector<unsigned char> bytes;
  if (!GetBinaryFormatted2(bytes)) return false;
  const PresetShellServices* services = GetPresetShellServices();
  if (services == nullptr || services->initialize == nullptr || services->presetSaveDefault2 == nullptr) return false;
  void* shell = services->initialize(nullptr, 0, nullptr);
  if (shell == nullptr) return false;
  const bool saved = services->presetSaveDefault2(shell, bytes.data(), static_cast<unsigned int>(bytes.size()));
  if (services->uninitialize != nullptr) services->uninitialize(shell);
  return saved;
}

bool CQuorAudioPresetSet::GetPresetTags(int apoType, std::vector<std::string>& tags) {
  const PresetShellServices* services = GetPresetShellServices();
  if (services == nullptr || services->getRegistryPathDefaultPresets == nullptr ||
      services->getRegistryValues == nullptr) {
    return false;
  }
  char path[255] = {};
  if (!services->getRegistryPathDefaultPresets(apoType, 0, path, static_cast<int>(sizeof path))) path[0] = '\0';
  path[sizeof path - 1] = '\0';
  if (path[0] == '\0') return false;
  char root[] = "HKLM";
  std::vector<std::string> names;
  services->getRegistryValues(root, path, names);
  for (const std::string& valueName : names) {
    tags.push_back(valueName.size() > kDefaultPresetPrefixLength ? valueName.substr(kDefaultPresetPrefixLength)
                                                                 : std::string());
  }
  return true;
}

bool CQuorAudioPreset::WriteQuorAudio(void* shell) {
  const PresetShellServices* services = GetPresetShellServices();
  if (services == nullptr) return false;
  const ShellScope scope(services, shell);
  if (scope.get() == nullptr) return false;
  bool sent = false;
  const std::size_t count = std::min(m_ParamIds.size(), m_ParamValues.size());
  if (count > 0 && services->setParametersArray != nullptr &&
      count <= std::numeric_limits<unsigned int>::max()) {
    services->setParametersArray(scope.get(), m_ParamIds.data(), m_ParamValues.data(),
                                 static_cast<unsigned int>(count));
    sent = true;
  }
  const std::size_t chunks = std::min(m_ChunkIds.size(), m_Chunks.size());
  for (std::size_t i = 0; i < chunks && services->setChunk != nullptr; ++i) {
    if (m_Chunks[i].empty()) continue;
    services->setChunk(scope.get(), m_ChunkIds[i], m_Chunks[i].data(), m_Chunks[i].size());
    sent = true;
  }
  return sent;
}

bool CQuorAudioPreset::ReadQuorAudio(void* shell) {
  const PresetShellServices* services = GetPresetShellServices();
  if (services == nullptr) return false;
  const ShellScope scope(services, shell);
  if (scope.get() == nullptr) return false;
  m_ParamIds.clear();
  m_ParamValues.clear();
  m_ChunkIds.clear();
  m_Chunks.clear();

  auto readCatalogue = [&](int source) {
    if (services->getCatalogueIds == nullptr || services->getParameter == nullptr) return;
    std::vector<unsigned int> ids;
    services->getCatalogueIds(source, ids);
    for (unsigned int id : ids) {
      double value = 0.0;
      if (services->getParameter(scope.get(), id, &value)) {
        m_ParamIds.push_back(id);
        m_ParamValues.push_back(value);
      }
    }
  };
  readCatalogue(0);
  if (services->getChunk != nullptr) {
    // The shell takes the size as the buffer's capacity, so a chunk 0 larger
    // than the buffer is not read rather than overrunning it.
    std::vector<unsigned char> buffer(kChunkBufferSize);
    unsigned long size = kChunkBufferSize;
    if (services->getChunk(scope.get(), 0, buffer.data(), &size) && size > 0 && size <= kChunkBufferSize) {
      buffer.resize(size);
      m_ChunkIds.push_back(0);
      m_Chunks.push_back(std::move(buffer));
    }
  }
  readCatalogue(1);
  return !IsEmpty();
}
