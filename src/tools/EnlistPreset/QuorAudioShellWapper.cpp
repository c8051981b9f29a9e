/*
 * Loads the shell library and resolves three of its exported functions into member pointers when a
 * wrapper is made. Each public method passes its arguments to the matching pointer, or returns the
 * failure value when that symbol was not found. create is the only way to build a wrapper and
 * gives none when the library does not load, so every wrapper holds a loaded library.
 */
#include "QuorAudioShellWapper.h"

#include <dlfcn.h>

#include <string>

#include "paths.h"

namespace {

constexpr const char* kShellLibrary = "/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so";

template <typename Fn>
Fn bind(void* library, const char* name) {
  // dlsym gives NULL for a name the library does not export; the member then stays null, and its
  // method answers failure instead of calling.
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

}  // namespace

std::unique_ptr<CQuorAudioShellWapper> CQuorAudioShellWapper::create() {
  const std::string path = kelto::host::systemPath(kShellLibrary);
  // Never unmapped: the library may still have work of its own in flight (its
  // notification listener) when the last wrapper goes, and its process-wide
  // state stays valid until the process ends.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return nullptr;
  return std::unique_ptr<CQuorAudioShellWapper>(new CQuorAudioShellWapper(library));
}

CQuorAudioShellWapper::CQuorAudioShellWapper(void* library)
    : m_library(library),
      m_KeltoFX_Initialize(bind<InitializeFn>(library, "KeltoFX_Initialize")),
      m_KeltoFX_Uninitialize(bind<UninitializeFn>(library, "KeltoFX_Uninitialize")),
      m_KeltoFX_Preset_RegisterFile(bind<RegisterFileFn>(library, "KeltoFX_Preset_RegisterFile")) {}

CQuorAudioShellWapper::~CQuorAudioShellWapper() {
  if (m_library) ::dlclose(m_library);
}

void* CQuorAudioShellWapper::initialize(const char* streamType, unsigned flags, const char* futurePath) {
  return m_KeltoFX_Initialize ? m_KeltoFX_Initialize(streamType, flags, futurePath) : nullptr;
}

bool CQuorAudioShellWapper::uninitialize(void* handle) {
  return m_KeltoFX_Uninitialize ? m_KeltoFX_Uninitialize(handle) : false;
}

bool CQuorAudioShellWapper::enlistPresetFile(void* handle, const char* path, const char* tag, unsigned type) {
  return m_KeltoFX_Preset_RegisterFile ? m_KeltoFX_Preset_RegisterFile(handle, path, tag, type) : false;
}
