/*
 * Loads the shell library and keeps typed pointers to its exported functions. create() opens the
 * library under the system path and constructs the wrapper, which looks up each pointer by name.
 * It then gives up its load reference. Each method forwards to its pointer, or returns a failure
 * value (false or null) when that name was not found.
 */
#include "QuorAudioShellWapper.h"

#include <dlfcn.h>

#include <string>

#include "paths.h"

namespace {

template <typename Fn>
Fn bind(void* library, const char* name) {
  // dlsym gives null for a name the library does not export, and the forwarders treat a null
  // pointer as failure. The cast takes the exported symbol to have the listed signature.
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

}  // namespace

std::unique_ptr<CQuorAudioShellWapper> CQuorAudioShellWapper::create() {
  const std::string path = kelto::host::systemPath(kLibraryPath);
  // RTLD_NODELETE keeps the library mapped once our reference is given up: its
  // notification listener and process-wide state live until the process ends.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return nullptr;
  std::unique_ptr<CQuorAudioShellWapper> wrapper(new CQuorAudioShellWapper(library));
  ::dlclose(library);
  return wrapper;
}

CQuorAudioShellWapper::CQuorAudioShellWapper(void* library)
    : m_Initialize(bind<InitializeFn>(library, "KeltoFX_Initialize")),
      m_Uninitialize(bind<UninitializeFn>(library, "KeltoFX_Uninitialize")),
      m_SetParameter(bind<SetParameterFn>(library, "KeltoFX_SetParameter")),
      m_PresetSetParameter(bind<PresetSetParameterFn>(library, "KeltoFX_Preset_SetParameter")),
      m_PresetGetParameter(bind<PresetGetParameterFn>(library, "KeltoFX_Preset_GetParameter")),
      m_PresetGetType(bind<PresetGetTypeFn>(library, "KeltoFX_Preset_GetType")),
      m_PresetSetTypeEx(bind<PresetSetTypeExFn>(library, "KeltoFX_Preset_SetTypeEx")),
      m_PresetRegisterFile(bind<RegisterFileFn>(library, "KeltoFX_Preset_RegisterFile")) {}

void* CQuorAudioShellWapper::initialize(const char* streamType, unsigned flags, const char* futurePath) {
  // Returns null both when the function is missing and when the library returns no handle, so a
  // caller cannot tell the two cases apart.
  return m_Initialize ? m_Initialize(streamType, flags, futurePath) : nullptr;
}

bool CQuorAudioShellWapper::uninitialize(void* handle) { return m_Uninitialize ? m_Uninitialize(handle) : false; }

bool CQuorAudioShellWapper::setParameter(void* handle, unsigned index, double value) {
  return m_SetParameter ? m_SetParameter(handle, index, value) : false;
}

bool CQuorAudioShellWapper::presetSetParameter(void* handle, unsigned index, double value, int outputMode,
                                               int soundMode) {
  return m_PresetSetParameter ? m_PresetSetParameter(handle, index, value, outputMode, soundMode) : false;
}

bool CQuorAudioShellWapper::presetGetParameter(void* handle, unsigned index, double* value, int outputMode,
                                               int soundMode) {
  return m_PresetGetParameter ? m_PresetGetParameter(handle, index, value, outputMode, soundMode) : false;
}

// Forwards to the same library function as presetGetType, KeltoFX_Preset_GetType.
bool CQuorAudioShellWapper::getCurrentType(void* handle, int outputMode, int soundMode, unsigned* type) {
  return m_PresetGetType ? m_PresetGetType(handle, outputMode, soundMode, type) : false;
}

bool CQuorAudioShellWapper::presetGetType(void* handle, int outputMode, int soundMode, unsigned* type) {
  return m_PresetGetType ? m_PresetGetType(handle, outputMode, soundMode, type) : false;
}

bool CQuorAudioShellWapper::presetSetTypeEx(void* handle, int outputMode, int soundMode, unsigned typesEnable,
                                            unsigned typesDisable) {
  return m_PresetSetTypeEx ? m_PresetSetTypeEx(handle, outputMode, soundMode, typesEnable, typesDisable) : false;
}

// Forwards to KeltoFX_Preset_RegisterFile with the caller's path, tag and type unchanged.
bool CQuorAudioShellWapper::enlistPresetFile(void* handle, const char* path, const char* tag, unsigned type) {
  return m_PresetRegisterFile ? m_PresetRegisterFile(handle, path, tag, type) : false;
}
