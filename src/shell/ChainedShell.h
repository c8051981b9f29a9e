// CKeltoFX: a client of the KeltoFX_ exported interface that loads another
// shell library at run time, looks its exports up by name and passes every
// call on to the handle its KeltoFX_Initialize gave back.
//
// The shell object uses a throw-away instance (ProbeShellLibrary) to find out
// whether a module path names a loadable shell library.
//
// Library names: a name ending in ".dylib" is loaded as the same name ending in
// ".so", and an absolute path is placed under the system root
// (kelto::host::systemPath). The stored module path, which is also what the
// chained library's KeltoFX_Initialize receives, keeps the name as given.
//
// Loading binds every symbol of the library at once (immediate binding), so a
// library with unresolved references fails to load instead of failing later in
// a call. A name the library does not export stays unbound and its forwarder
// answers 0. Whenever a library is closed, or a load fails, every bound
// function is cleared, so no forwarder can reach a library that is gone; a
// chained shell that is still open is ended through its own library before
// that library is closed.
//
// Thread contract: not thread-safe; one thread at a time (the control thread
// that owns the instance). The forwarders run on the caller's thread. Change
// callbacks registered through the chained library arrive where that library
// delivers them (its process's main queue). Never on the audio thread: loading
// and the forwarded calls allocate and do I/O.
#pragma once

#include <cstddef>

#include "KeltoQuorAudioGeneric.h"

// Listener for the change notifications of a chained shell. The first two
// virtual slots are the destructor's.
class CKeltoFXEvent {
 public:
  virtual ~CKeltoFXEvent();
  virtual void ParameterChanged(unsigned /*id*/, double /*value*/) {}
  virtual void PresetChanged(int /*outputMode*/, int /*soundMode*/) {}
};

class CKeltoFX {
 public:
  // The bound names, in binding order.
  enum Function : unsigned {
    kInitialize,
    kUninitialize,
    kIsConnectionActive,
    kSetParameter,
    kGetParameter,
    kGetParametersArray,
    kSetParametersArray,
    kSetChunk,
    kGetChunk,
    kSetBypassMode,
    kSetDoubleBufferingMode,
    kSetProperty,
    kGetProperty,
    kRegisterChangeNotification,
    kVendorSpecific,
    kPreset_SaveDefault,
    kPreset_SaveDefault2,
    kPreset_RegisterFile,
    kPreset_RegisterMem,
    kPreset_SetActive,
    kPreset_GetActive,
    kPreset_SetParameter,
    kPreset_GetParameter,
    kPreset_GetDefaultParameter,
    kPreset_RevertToDefault,
    kPreset_SetType,
    kPreset_GetType,
    kPreset_GetDefaultType,
    kPreset_GetName,
    kPreset_GetCount,
    kPreset_GetNameW,
    kPreset_SetNameW,
    kPreset_GetParametersArray,
    kPreset_SetParametersArray,
    kPreset_Add,
    kPreset_Delete,
    kPreset_GetOutputName,
    kPreset_RegisterChangeNotification,
    kCreatePluginWindow,
    kDetachPluginWindow,
    kFunctionCount
  };

  // Module paths hold at most this many characters (plus the terminator).
  static constexpr std::size_t kModulePathSize = 256;
  static constexpr std::size_t kMaxModulePathLength = kModulePathSize - 2;

  // Loads the library at modulePath (when given) and, when streamName is given
  // too, opens a chained shell for it.
  CKeltoFX(const char* streamName, unsigned flags, const char* modulePath);
  virtual ~CKeltoFX();

  CKeltoFX(const CKeltoFX&) = delete;
  CKeltoFX& operator=(const CKeltoFX&) = delete;

  // Stores a non-empty path, closes the library loaded before (ending its
  // chained shell first) and loads the stored path. False when nothing could
  // be loaded; every function is unbound then.
  bool LoadKeltoFXShell(const char* path);

  bool Initialize(const char* streamName, unsigned flags, const char* modulePath);
  // Ends the chained shell and closes the library. False when there was no
  // chained shell to end.
  bool Uninitialize();

  // True when modulePath names a library that loads and exports
  // KeltoFX_Initialize, KeltoFX_Uninitialize and KeltoFX_SetParameter. The
  // library is closed again before returning.
  static bool ProbeShellLibrary(const char* modulePath);

  // Forwarders: the bound function's result, or 0 when there is no chained
  // shell or the name is not bound.
  bool IsConnectionActive();
  bool SetParameter(unsigned id, double value);
  bool GetParameter(unsigned id, double* value);
  bool GetParametersArray(const unsigned* ids, double* values, unsigned count);
  bool SetParametersArray(const unsigned* ids, const double* values, unsigned count);
  bool SetChunk(unsigned id, const void* data, unsigned long size);
  bool GetChunk(unsigned id, void* buffer, unsigned long* size);
  bool SetBypassMode(bool bypass);
  bool SetDoubleBufferingMode(int mode, int value);
  bool SetProperty(unsigned id, const void* data, unsigned size);
  bool GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned);
  bool RegisterChangeNotification(unsigned reserved, KeltoFXParameterChangeCallback callback, void* userData);
  bool RegisterChangeNotification(CKeltoFXEvent* listener, unsigned reserved);
  bool VendorSpecific(unsigned a, unsigned b, void* data, unsigned size);
  bool Preset_RegisterFile(const char* path, const char* tag, unsigned flags);
  bool Preset_RegisterMem(const void* data, unsigned size, const char* tag, unsigned flags);
  bool Preset_SaveDefault(const char* path);
  bool Preset_SaveDefault2(const void* data, unsigned size);
  bool Preset_SetActive(int outputMode, int soundMode);
  bool Preset_GetActive(int* outputMode, int* soundMode);
  bool Preset_SetParameter(unsigned id, double value, int outputMode, int soundMode);
  bool Preset_GetParameter(unsigned id, double* value, int outputMode, int soundMode);
  bool Preset_GetDefaultParameter(unsigned id, double* value, int outputMode, int soundMode);
  bool Preset_RevertToDefault(int outputMode, int soundMode);
  bool Preset_SetType(int outputMode, int soundMode, unsigned tags);
  bool Preset_GetType(int outputMode, int soundMode, unsigned* tags);
  bool Preset_GetDefaultType(int outputMode, int soundMode, unsigned* tags);
  bool Preset_GetName(char* name, int size, int outputMode, int soundMode, unsigned tags);
  bool Preset_GetNameW(wchar_t* name, int size, int outputMode, int soundMode, unsigned tags);
  bool Preset_SetNameW(wchar_t* name, int outputMode, int soundMode, unsigned tags);
  bool Preset_GetCount(int* outputModeCount, int* soundModeCount);
  bool Preset_GetOutputName(char* name, int size, int outputMode);
  bool Preset_GetParametersArray(const unsigned* ids, double* values, unsigned count, int outputMode, int soundMode,
                                 unsigned tags);
  bool Preset_SetParametersArray(const unsigned* ids, const double* values, unsigned count, int outputMode,
                                 int soundMode, unsigned tags);
  bool Preset_Add(int outputMode, int soundMode, unsigned tags);
  bool Preset_Delete(int outputMode, int soundMode, unsigned tags);
  bool Preset_RegisterChangeNotification(KeltoFXPresetChangeCallback callback, void* userData);
  bool Preset_RegisterChangeNotification(CKeltoFXEvent* listener);
  bool CreatePluginWindow(unsigned long parent, int style, unsigned flags, KeltoFXParameterChangeCallback callback,
                          void* userData);
  bool DetachPluginWindow(unsigned long window, unsigned flags);

  // Hand a notification of the chained library to the listener in userData.
  static void* OnParameterChangeNotification(unsigned id, double value, void* listener);
  static void* OnPresetChangeNotification(int outputMode, int soundMode, void* listener);

  // State, for the probe and for diagnostics.
  void* ModuleHandle() const { return m_hModule; }
  void* ShellHandle() const { return m_hShell; }
  const char* ModulePath() const { return m_szModulePath; }
  bool IsBound(Function f) const { return f < kFunctionCount && m_pfn[f] != nullptr; }
  static const char* FunctionName(Function f);

 private:
  template <typename Fn, typename... Args>
  bool Forward(Function f, Args... args) const;

  // Stores a path, cut to kMaxModulePathLength characters; remembers the cut.
  void StorePath(const char* path);
  // Ends the chained shell, closes the library and unbinds every function.
  bool Release();

  void* m_hModule = nullptr;
  void* m_hShell = nullptr;
  char m_szModulePath[kModulePathSize] = {};
  // A cut path names some other file: it is kept for display but never loaded.
  bool m_bModulePathCut = false;
  void* m_pfn[kFunctionCount] = {};
};
