// The registration tool's own access to the shell library.
//
// Loads libQuorAudioShell.so from the system's install folder at run time and
// binds the KeltoFX_ functions the tool calls. The library stays loaded for
// the wrapper's whole life (and, once loaded, until the process ends), so the
// bound functions stay callable until it is destroyed. A method whose function the library does not export answers
// failure (NULL for a handle) without calling anything.
//
// Thread contract: no lock; one thread uses a wrapper at a time.
#pragma once

#include <memory>

class CQuorAudioShellWapper {
 public:
  // None when the library cannot be loaded.
  static std::unique_ptr<CQuorAudioShellWapper> create();
  ~CQuorAudioShellWapper();
  CQuorAudioShellWapper(const CQuorAudioShellWapper&) = delete;
  CQuorAudioShellWapper& operator=(const CQuorAudioShellWapper&) = delete;

  void* initialize(const char* streamType, unsigned flags, const char* futurePath);
  bool uninitialize(void* handle);
  bool enlistPresetFile(void* handle, const char* path, const char* tag, unsigned type);

 private:
  explicit CQuorAudioShellWapper(void* library);

  using InitializeFn = void* (*)(const char*, unsigned, const char*);
  using UninitializeFn = bool (*)(void*);
  using RegisterFileFn = bool (*)(void*, const char*, const char*, unsigned);

  void* m_library = nullptr;
  InitializeFn m_KeltoFX_Initialize = nullptr;
  UninitializeFn m_KeltoFX_Uninitialize = nullptr;
  RegisterFileFn m_KeltoFX_Preset_RegisterFile = nullptr;
};
