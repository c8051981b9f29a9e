// CQuorAudioShellWapper: how the effect chain, the control application and the
// preset tool reach the parameter and preset shell library libQuorAudioShell.so,
// which none of them links: the library is loaded at run time from the
// system's install folder and 23 of its KeltoFX_ functions are bound by name,
// one method per function.
//
// Loading uses immediate binding, so a library with unresolved references
// fails at once. A name the library does not export stays unbound; its method
// answers false (nullptr for initialize) without calling anything. The shell
// exports 21 of the 23: KeltoFX_Preset_GetParametersArray and
// KeltoFX_Preset_SetParametersArray stay unbound.
//
// Lifetime: the bound functions are valid while the wrapper lives. The library
// is opened with RTLD_NODELETE, so it also stays mapped after the last
// wrapper is gone: the shell may still have work of its own in flight (its
// notification listener, blocks queued on the main queue) when its handle is
// closed, and that code must not vanish under it.
//
// Thread contract: no lock. Callers serialise their calls (the chain's entry
// points under their library lock; in the application, the engine control).
// Never on the audio thread: loading and the shell's functions allocate and do
// I/O. The shell's change callbacks
// arrive on the thread the shell chooses (the process's main queue), not
// through the wrapper.
#pragma once

#include <memory>

// The shell library's callback types (same signatures as the shell declares).
typedef void* (*KeltoFXParameterChangeCallback)(unsigned id, double value, void* userData);
typedef void* (*KeltoFXParametersArrayChangeCallback)(unsigned* ids, double* values, unsigned count, void* userData);
typedef void* (*KeltoFXPresetChangeCallback)(int outputMode, int soundMode, void* userData);

class CQuorAudioShellWapper {
 public:
  // Where the system installs the shell library (placed under the system root).
  static constexpr const char* kShellLibraryPath = "/Library/Application Support/Kelto/KeltoJk/libQuorAudioShell.so";

  // Loads the library from the install folder; none when it cannot be loaded.
  static std::unique_ptr<CQuorAudioShellWapper> create();
  // The same from an explicit file (already a host path; not placed under the
  // system root).
  static std::unique_ptr<CQuorAudioShellWapper> createFromFile(const char* libraryFile);

  ~CQuorAudioShellWapper();
  CQuorAudioShellWapper(const CQuorAudioShellWapper&) = delete;
  CQuorAudioShellWapper& operator=(const CQuorAudioShellWapper&) = delete;

  void* initialize(const char* streamName, unsigned flags, const char* futurePath);
  bool uninitialize(void* handle);
  bool registerChangeNotification(void* handle, unsigned reserved, KeltoFXParameterChangeCallback callback,
                                  void* userData);
  bool enlistPresetChange(void* handle, KeltoFXPresetChangeCallback callback, void* userData);
  bool enlistPresetArrayChange(void* handle, KeltoFXParametersArrayChangeCallback callback, void* userData);
  bool setParameter(void* handle, unsigned id, double value);
  bool setParametersArray(void* handle, unsigned* ids, double* values, unsigned count);
  bool getParameter(void* handle, unsigned id, double* value);
  bool getParametersArray(void* handle, unsigned* ids, double* values, unsigned count);
  bool presetSetParameter(void* handle, unsigned id, double value, int outputMode, int soundMode);
  bool presetGetParameter(void* handle, unsigned id, double* value, int outputMode, int soundMode);
  bool presetSetParametersArray(void* handle, unsigned* ids, double* values, int count, int outputMode,
                                int soundMode, unsigned type);
  bool presetGetParametersArray(void* handle, unsigned* ids, double* values, int count, int outputMode,
                                int soundMode, unsigned type);
  bool enlistPresetFile(void* handle, const char* path, const char* tag, unsigned flags);
  bool presetSetActive(void* handle, int outputMode, int soundMode);
  bool presetGetActive(void* handle, int* outputMode, int* soundMode);
  bool presetGetCount(void* handle, int* outputModeCount, int* soundModeCount);
  bool presetGetOutputName(void* handle, char* name, int bufferSize, int outputMode);
  bool presetGetName(void* handle, char* name, int size, int outputMode, int soundMode, unsigned type);
  bool revertToDefault(void* handle, int outputMode, int soundMode);
  bool getCurrentType(void* handle, int outputMode, int soundMode, unsigned* type);
  bool presetSetType(void* handle, int outputMode, int sopundMode, unsigned type);
  bool presetSetTypeEx(void* handle, int outputMode, int soundMode, unsigned typesEnable, unsigned typesDisable);
  bool presetGetType(void* handle, int outputMode, int soundMode, unsigned* type);

  // The 23 bound names in binding order, and whether name i is bound.
  static constexpr int kFunctionCount = 23;
  static const char* FunctionName(int i);
  bool IsBound(int i) const;

 private:
  explicit CQuorAudioShellWapper(void* library);

  using InitializeFn = void* (*)(const char*, unsigned, const char*);
  using UninitializeFn = bool (*)(void*);
  using RegisterChangeFn = bool (*)(void*, unsigned, KeltoFXParameterChangeCallback, void*);
  using PresetRegisterChangeFn = bool (*)(void*, KeltoFXPresetChangeCallback, void*);
  using RegisterChangeArrayFn = bool (*)(void*, KeltoFXParametersArrayChangeCallback, void*);
  using SetParameterFn = bool (*)(void*, unsigned, double);
  using SetParametersArrayFn = bool (*)(void*, const unsigned*, const double*, unsigned);
  using GetParameterFn = bool (*)(void*, unsigned, double*);
  using GetParametersArrayFn = bool (*)(void*, const unsigned*, double*, unsigned);
  using PresetSetParameterFn = bool (*)(void*, unsigned, double, int, int);
  using PresetGetParameterFn = bool (*)(void*, unsigned, double*, int, int);
  using PresetGetParametersArrayFn = bool (*)(void*, const unsigned*, double*, int, int, int, unsigned);
  using PresetSetParametersArrayFn = bool (*)(void*, const unsigned*, const double*, int, int, int, unsigned);
  using RegisterFileFn = bool (*)(void*, const char*, const char*, unsigned);
  using PresetSetActiveFn = bool (*)(void*, int, int);
  using PresetGetActiveFn = bool (*)(void*, int*, int*);
  using PresetGetCountFn = bool (*)(void*, int*, int*);
  using PresetGetOutputNameFn = bool (*)(void*, char*, int, int);
  using PresetGetNameFn = bool (*)(void*, char*, int, int, int, unsigned);
  using RevertToDefaultFn = bool (*)(void*, int, int);
  using PresetGetTypeFn = bool (*)(void*, int, int, unsigned*);
  using PresetSetTypeFn = bool (*)(void*, int, int, unsigned);
  using PresetSetTypeExFn = bool (*)(void*, int, int, unsigned, unsigned);

  void* m_library = nullptr;
  InitializeFn m_KeltoFX_Initialize = nullptr;
  UninitializeFn m_KeltoFX_Uninitialize = nullptr;
  RegisterChangeFn m_KeltoFX_RegisterChangeNotification = nullptr;
  PresetRegisterChangeFn m_KeltoFX_Preset_RegisterChangeNotification = nullptr;
  RegisterChangeArrayFn m_KeltoFX_RegisterChangeNotification_Array = nullptr;
  SetParameterFn m_KeltoFX_SetParameter = nullptr;
  SetParametersArrayFn m_KeltoFX_SetParametersArray = nullptr;
  GetParameterFn m_KeltoFX_GetParameter = nullptr;
  GetParametersArrayFn m_KeltoFX_GetParametersArray = nullptr;
  PresetSetParameterFn m_KeltoFX_Preset_SetParameter = nullptr;
  PresetGetParameterFn m_KeltoFX_Preset_GetParameter = nullptr;
  PresetGetParametersArrayFn m_KeltoFX_Preset_GetParametersArray = nullptr;
  PresetSetParametersArrayFn m_KeltoFX_Preset_SetParametersArray = nullptr;
  RegisterFileFn m_KeltoFX_Preset_RegisterFile = nullptr;
  PresetSetActiveFn m_KeltoFX_Preset_SetActive = nullptr;
  PresetGetActiveFn m_KeltoFX_Preset_GetActive = nullptr;
  PresetGetCountFn m_KeltoFX_Preset_GetCount = nullptr;
  PresetGetOutputNameFn m_KeltoFX_Preset_GetOutputName = nullptr;
  PresetGetNameFn m_KeltoFX_Preset_GetName = nullptr;
  RevertToDefaultFn m_KeltoFX_Preset_RevertToDefault = nullptr;
  PresetGetTypeFn m_KeltoFX_Preset_GetType = nullptr;
  PresetSetTypeFn m_KeltoFX_Preset_SetType = nullptr;
  PresetSetTypeExFn m_KeltoFX_Preset_SetTypeEx = nullptr;
};
