// The application's access to the shell library libQuorAudioShell.so, loaded
// at run time from the system's install folder.
//
// create() opens the library with immediate binding and binds the KeltoFX_
// functions the application forwards to; a name the library does not export
// leaves its forwarder answering failure (0, or no handle). The library is
// opened so that it stays mapped after the wrapper has given up its load
// reference, so the bound functions stay callable for the wrapper's life.
//
// Thread contract: no lock of its own; the engine control serialises every
// call of the process.
#pragma once

#include <memory>

class CQuorAudioShellWapper {
 public:
  static constexpr const char* kLibraryPath = "/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so";

  // None when the library cannot be loaded (the path goes under the system root).
  static std::unique_ptr<CQuorAudioShellWapper> create();
  ~CQuorAudioShellWapper() = default;
  CQuorAudioShellWapper(const CQuorAudioShellWapper&) = delete;
  CQuorAudioShellWapper& operator=(const CQuorAudioShellWapper&) = delete;

  void* initialize(const char* streamType, unsigned flags, const char* futurePath);
  bool uninitialize(void* handle);
  bool setParameter(void* handle, unsigned index, double value);
  bool presetSetParameter(void* handle, unsigned index, double value, int outputMode, int soundMode);
  bool presetGetParameter(void* handle, unsigned index, double* value, int outputMode, int soundMode);
  bool getCurrentType(void* handle, int outputMode, int soundMode, unsigned* type);
  bool presetGetType(void* handle, int outputMode, int soundMode, unsigned* type);
  bool presetSetTypeEx(void* handle, int outputMode, int soundMode, unsigned typesEnable, unsigned typesDisable);
  bool enlistPresetFile(void* handle, const char* path, const char* tag, unsigned type);

 private:
  explicit CQuorAudioShellWapper(void* library);

  using InitializeFn = void* (*)(const char*, unsigned, const char*);
  using UninitializeFn = bool (*)(void*);
  using SetParameterFn = bool (*)(void*, unsigned, double);
  using PresetSetParameterFn = bool (*)(void*, unsigned, double, int, int);
  using PresetGetParameterFn = bool (*)(void*, unsigned, double*, int, int);
  using PresetGetTypeFn = bool (*)(void*, int, int, unsigned*);
  using PresetSetTypeExFn = bool (*)(void*, int, int, unsigned, unsigned);
  using RegisterFileFn = bool (*)(void*, const char*, const char*, unsigned);

  InitializeFn m_Initialize = nullptr;
  UninitializeFn m_Uninitialize = nullptr;
  SetParameterFn m_SetParameter = nullptr;
  PresetSetParameterFn m_PresetSetParameter = nullptr;
  PresetGetParameterFn m_PresetGetParameter = nullptr;
  PresetGetTypeFn m_PresetGetType = nullptr;
  PresetSetTypeExFn m_PresetSetTypeEx = nullptr;
  RegisterFileFn m_PresetRegisterFile = nullptr;
};
