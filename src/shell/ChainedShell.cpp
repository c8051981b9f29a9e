/*
 * Binds the KeltoFX_ exports of a shared library by name and forwards calls to them with a chained
 * shell handle. LoadKeltoFXShell releases whatever was loaded, opens the library from the stored
 * module path and fills m_pfn with one entry per Function, looked up through kFunctionNames.
 * Initialize then calls the bound KeltoFX_Initialize and keeps the handle it returns. Each public
 * forwarder goes through Forward, which casts the entry to the export's signature and prepends
 * that handle. Release undoes the steps in reverse: it ends the handle through the still-open
 * library, closes the library and clears every entry. The two static notification functions turn a
 * library callback into a virtual call on a CKeltoFXEvent passed as user data.
 */
#include "ChainedShell.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <string_view>

#include "algsys.h"
#include "paths.h"

namespace {

// The exports as the chained library defines them; the handle is opaque here.
using PFN_Initialize = void* (*)(const char*, unsigned, const char*);
using PFN_Handle = bool (*)(void*);
using PFN_SetParameter = bool (*)(void*, unsigned, double);
using PFN_GetParameter = bool (*)(void*, unsigned, double*);
using PFN_GetParametersArray = bool (*)(void*, const unsigned*, double*, unsigned);
using PFN_SetParametersArray = bool (*)(void*, const unsigned*, const double*, unsigned);
using PFN_SetChunk = bool (*)(void*, unsigned, const void*, unsigned long);
using PFN_GetChunk = bool (*)(void*, unsigned, void*, unsigned long*);
using PFN_SetBypassMode = bool (*)(void*, bool);
using PFN_IntInt = bool (*)(void*, int, int);
using PFN_SetProperty = bool (*)(void*, unsigned, const void*, unsigned);
using PFN_GetProperty = bool (*)(void*, unsigned, void*, unsigned, unsigned long*);
using PFN_RegisterChangeNotification = bool (*)(void*, unsigned, KeltoFXParameterChangeCallback, void*);
using PFN_VendorSpecific = bool (*)(void*, unsigned, unsigned, void*, unsigned);
using PFN_SaveDefault = bool (*)(void*, const char*);
using PFN_SaveDefault2 = bool (*)(void*, const void*, unsigned);
using PFN_RegisterFile = bool (*)(void*, const char*, const char*, unsigned);
using PFN_RegisterMem = bool (*)(void*, const void*, unsigned, const char*, unsigned);
using PFN_IntPtrIntPtr = bool (*)(void*, int*, int*);
using PFN_PresetSetParameter = bool (*)(void*, unsigned, double, int, int);
using PFN_PresetGetParameter = bool (*)(void*, unsigned, double*, int, int);
using PFN_SetType = bool (*)(void*, int, int, unsigned);
using PFN_GetType = bool (*)(void*, int, int, unsigned*);
using PFN_GetName = bool (*)(void*, char*, int, int, int, unsigned);
using PFN_GetNameW = bool (*)(void*, wchar_t*, int, int, int, unsigned);
using PFN_SetNameW = bool (*)(void*, wchar_t*, int, int, unsigned);
using PFN_GetOutputName = bool (*)(void*, char*, int, int);
using PFN_PresetGetParametersArray = bool (*)(void*, const unsigned*, double*, unsigned, int, int, unsigned);
using PFN_PresetSetParametersArray = bool (*)(void*, const unsigned*, const double*, unsigned, int, int, unsigned);
using PFN_PresetRegisterChangeNotification = bool (*)(void*, KeltoFXPresetChangeCallback, void*);
using PFN_CreatePluginWindow = bool (*)(void*, unsigned long, int, unsigned, KeltoFXParameterChangeCallback, void*);
using PFN_DetachPluginWindow = bool (*)(void*, unsigned long, unsigned);

// Entry i is the export bound into m_pfn[i], so the order must match the Function enum exactly; a
// name inserted here without the matching enumerator shifts every later forwarder onto the wrong
// export.
constexpr const char* kFunctionNames[CKeltoFX::kFunctionCount] = {
    "KeltoFX_Initialize",
    "KeltoFX_Uninitialize",
    "KeltoFX_IsConnectionActive",
    "KeltoFX_SetParameter",
    "KeltoFX_GetParameter",
    "KeltoFX_GetParametersArray",
    "KeltoFX_SetParametersArray",
    "KeltoFX_SetChunk",
    "KeltoFX_GetChunk",
    "KeltoFX_SetBypassMode",
    "KeltoFX_SetDoubleBufferingMode",
    "KeltoFX_SetProperty",
    "KeltoFX_GetProperty",
    "KeltoFX_RegisterChangeNotification",
    "KeltoFX_VendorSpecific",
    "KeltoFX_Preset_SaveDefault",
    "KeltoFX_Preset_SaveDefault2",
    "KeltoFX_Preset_RegisterFile",
    "KeltoFX_Preset_RegisterMem",
    "KeltoFX_Preset_SetActive",
    "KeltoFX_Preset_GetActive",
    "KeltoFX_Preset_SetParameter",
    "KeltoFX_Preset_GetParameter",
    "KeltoFX_Preset_GetDefaultParameter",
    "KeltoFX_Preset_RevertToDefault",
    "KeltoFX_Preset_SetType",
    "KeltoFX_Preset_GetType",
    "KeltoFX_Preset_GetDefaultType",
    "KeltoFX_Preset_GetName",
    "KeltoFX_Preset_GetCount",
    "KeltoFX_Preset_GetNameW",
    "KeltoFX_Preset_SetNameW",
    "KeltoFX_Preset_GetParametersArray",
    "KeltoFX_Preset_SetParametersArray",
    "KeltoFX_Preset_Add",
    "KeltoFX_Preset_Delete",
    "KeltoFX_Preset_GetOutputName",
    "KeltoFX_Preset_RegisterChangeNotification",
    "KeltoFX_CreatePluginWindow",
    "KeltoFX_DetachPluginWindow",
};

// The file the loader opens for a module path: this host's libraries end in
// ".so", and absolute paths live under the system root.
std::string LibraryFileName(std::string_view modulePath) {
  constexpr std::string_view kDylib = ".dylib";
  std::string name(modulePath);
  // Only a trailing suffix is swapped: "lib/Foo.dylib" becomes "lib/Foo.so", while "Foo.dylib.1"
  // stays as it is; the result then goes through systemPath.
  if (name.ends_with(kDylib)) name.replace(name.size() - kDylib.size(), kDylib.size(), ".so");
  return kelto::host::systemPath(name);
}

}  // namespace

CKeltoFXEvent::~CKeltoFXEvent() = default;

CKeltoFX::CKeltoFX(const char* streamName, unsigned flags, const char* modulePath) {
  // An empty or null path leaves the stored one in place, so LoadKeltoFXShell(nullptr) below loads
  // whatever is stored; on a fresh object that is nothing and the load fails.
  if (modulePath != nullptr && modulePath[0] != '\0') StorePath(modulePath);
  // The chained shell is opened only when the library loaded and exports KeltoFX_Initialize; it
  // receives the stored path as given, not the file name the loader used.
  if (LoadKeltoFXShell(nullptr) && streamName != nullptr && m_pfn[kInitialize] != nullptr)
    m_hShell = reinterpret_cast<PFN_Initialize>(m_pfn[kInitialize])(streamName, flags, m_szModulePath);
}

CKeltoFX::~CKeltoFX() { Release(); }

// Out-of-range values give null instead of reading past the table.
const char* CKeltoFX::FunctionName(Function f) { return f < kFunctionCount ? kFunctionNames[f] : nullptr; }

void CKeltoFX::StorePath(const char* path) {
  const std::size_t length = std::strlen(path);
  // kMaxModulePathLength is 254, so a 254-character path is kept whole while a 300-character one
  // keeps its first 254 characters and is flagged as cut; the flag is recomputed on every store.
  m_bModulePathCut = length > kMaxModulePathLength;
  const std::size_t kept = m_bModulePathCut ? kMaxModulePathLength : length;
  std::memcpy(m_szModulePath, path, kept);
  m_szModulePath[kept] = '\0';
}

bool CKeltoFX::Release() {
  // The result is the library's answer to KeltoFX_Uninitialize, so it is false whenever no shell
  // was open or that export is unbound.
  bool result = false;
  // The handle belongs to the library: end it there while the library is open.
  if (m_hShell != nullptr && m_pfn[kUninitialize] != nullptr)
    result = reinterpret_cast<PFN_Handle>(m_pfn[kUninitialize])(m_hShell);
  m_hShell = nullptr;
  if (m_hModule != nullptr) {
    ::dlclose(m_hModule);
    m_hModule = nullptr;
  }
  // Entries are cleared even when no library was open, so Release leaves the object fully unbound
  // in every case.
  for (void*& fn : m_pfn) fn = nullptr;
  return result;
}

bool CKeltoFX::LoadKeltoFXShell(const char* path) {
  if (path != nullptr && path[0] != '\0') StorePath(path);
  // The previous library is closed before the new path is checked, so a failed load leaves the
  // object with no library at all, not with the old one.
  Release();

  // An empty name would make the loader hand back the running program itself.
  if (m_szModulePath[0] == '\0') return false;
  // The cut text stays available through ModulePath and in the trace, but is never handed to the
  // loader.
  if (m_bModulePathCut) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "LoadKeltoFXShell: module path longer than %zu characters: %s...",
                   kMaxModulePathLength, m_szModulePath);
    return false;
  }

  const std::string file = LibraryFileName(m_szModulePath);
  // RTLD_NOW resolves every reference at load time; RTLD_LOCAL keeps the library's symbols out of
  // the lookup for libraries loaded later.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "LoadKeltoFXShell: cannot load %s: %s", file.c_str(),
                   error != nullptr ? error : "unknown error");
    return false;
  }
  m_hModule = module;
  for (unsigned i = 0; i < kFunctionCount; ++i) {
    m_pfn[i] = ::dlsym(module, kFunctionNames[i]);
    // A missing export only traces and leaves its entry null; the load still reports success, and
    // ProbeShellLibrary is what checks for the required ones.
    if (m_pfn[i] == nullptr)
      ALGSYS_DoTrace(__FILE__, __LINE__, 5, nullptr, "LoadKeltoFXShell: %s does not export %s", file.c_str(),
                     kFunctionNames[i]);
  }
  return true;
}

bool CKeltoFX::Initialize(const char* streamName, unsigned flags, const char* modulePath) {
  // A library already loaded is kept even when modulePath names another one; the new path is then
  // only stored and handed to KeltoFX_Initialize.
  if (m_hModule == nullptr) LoadKeltoFXShell(modulePath);
  if (m_pfn[kInitialize] == nullptr) return false;
  if (modulePath != nullptr && modulePath[0] != '\0') {
    // When no library was loaded, an over-long path has already failed the load above, so this
    // check matters when a library is already bound.
    if (std::strlen(modulePath) > kMaxModulePathLength) {
      ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Initialize: module path longer than %zu characters",
                     kMaxModulePathLength);
      return false;
    }
    StorePath(modulePath);
  }
  // A second Initialize would otherwise lose the chained shell opened before.
  if (m_hShell != nullptr && m_pfn[kUninitialize] != nullptr)
    reinterpret_cast<PFN_Handle>(m_pfn[kUninitialize])(m_hShell);
  // Only the new handle decides the result; with a null modulePath the path stored earlier is
  // passed again.
  m_hShell = reinterpret_cast<PFN_Initialize>(m_pfn[kInitialize])(streamName, flags, m_szModulePath);
  return m_hShell != nullptr;
}

// Because the library is closed too, a later Initialize reloads it from the stored path.
bool CKeltoFX::Uninitialize() { return Release(); }

bool CKeltoFX::ProbeShellLibrary(const char* modulePath) {
  // Built with no path and no stream name, so its constructor loads and opens nothing.
  CKeltoFX probe(nullptr, 0, nullptr);
  // The three exports are checked here because LoadKeltoFXShell succeeds even when some of them
  // are missing.
  const bool passed = probe.LoadKeltoFXShell(modulePath) && probe.m_hModule != nullptr &&
                      probe.IsBound(kInitialize) && probe.IsBound(kUninitialize) && probe.IsBound(kSetParameter);
  // No shell was opened, so this only closes the library; the destructor later finds nothing left
  // to release.
  probe.Uninitialize();
  return passed;
}

template <typename Fn, typename... Args>
bool CKeltoFX::Forward(Function f, Args... args) const {
  // Returns false without calling when Initialize has not produced a handle, even if the library
  // is loaded.
  if (m_hShell == nullptr || m_pfn[f] == nullptr) return false;
  return reinterpret_cast<Fn>(m_pfn[f])(m_hShell, args...);
}

void* CKeltoFX::OnParameterChangeNotification(unsigned id, double value, void* listener) {
  // listener is the userData registered with the library; a null one drops the notification. Both
  // notification functions return null.
  if (listener != nullptr) static_cast<CKeltoFXEvent*>(listener)->ParameterChanged(id, value);
  return nullptr;
}

void* CKeltoFX::OnPresetChangeNotification(int outputMode, int soundMode, void* listener) {
  if (listener != nullptr) static_cast<CKeltoFXEvent*>(listener)->PresetChanged(outputMode, soundMode);
  return nullptr;
}

// Shares PFN_Handle with Uninitialize, since this export takes only the handle.
bool CKeltoFX::IsConnectionActive() { return Forward<PFN_Handle>(kIsConnectionActive); }

bool CKeltoFX::SetParameter(unsigned id, double value) { return Forward<PFN_SetParameter>(kSetParameter, id, value); }

bool CKeltoFX::GetParameter(unsigned id, double* value) { return Forward<PFN_GetParameter>(kGetParameter, id, value); }

bool CKeltoFX::GetParametersArray(const unsigned* ids, double* values, unsigned count) {
  return Forward<PFN_GetParametersArray>(kGetParametersArray, ids, values, count);
}

bool CKeltoFX::SetParametersArray(const unsigned* ids, const double* values, unsigned count) {
  return Forward<PFN_SetParametersArray>(kSetParametersArray, ids, values, count);
}

bool CKeltoFX::SetChunk(unsigned id, const void* data, unsigned long size) {
  return Forward<PFN_SetChunk>(kSetChunk, id, data, size);
}

bool CKeltoFX::GetChunk(unsigned id, void* buffer, unsigned long* size) {
  return Forward<PFN_GetChunk>(kGetChunk, id, buffer, size);
}

bool CKeltoFX::SetBypassMode(bool bypass) { return Forward<PFN_SetBypassMode>(kSetBypassMode, bypass); }

// PFN_IntInt serves every export taking two ints after the handle: this one, Preset_SetActive and
// Preset_RevertToDefault.
bool CKeltoFX::SetDoubleBufferingMode(int mode, int value) {
  return Forward<PFN_IntInt>(kSetDoubleBufferingMode, mode, value);
}

bool CKeltoFX::SetProperty(unsigned id, const void* data, unsigned size) {
  return Forward<PFN_SetProperty>(kSetProperty, id, data, size);
}

bool CKeltoFX::GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned) {
  return Forward<PFN_GetProperty>(kGetProperty, id, buffer, size, returned);
}

bool CKeltoFX::RegisterChangeNotification(unsigned reserved, KeltoFXParameterChangeCallback callback,
                                          void* userData) {
  return Forward<PFN_RegisterChangeNotification>(kRegisterChangeNotification, reserved, callback, userData);
}

// Registers the static trampoline with the listener as user data; reserved goes first to the
// export even though it is second here.
bool CKeltoFX::RegisterChangeNotification(CKeltoFXEvent* listener, unsigned reserved) {
  return Forward<PFN_RegisterChangeNotification>(kRegisterChangeNotification, reserved,
                                                 &CKeltoFX::OnParameterChangeNotification,
                                                 static_cast<void*>(listener));
}

bool CKeltoFX::VendorSpecific(unsigned a, unsigned b, void* data, unsigned size) {
  return Forward<PFN_VendorSpecific>(kVendorSpecific, a, b, data, size);
}

bool CKeltoFX::Preset_RegisterFile(const char* path, const char* tag, unsigned flags) {
  return Forward<PFN_RegisterFile>(kPreset_RegisterFile, path, tag, flags);
}

bool CKeltoFX::Preset_RegisterMem(const void* data, unsigned size, const char* tag, unsigned flags) {
  return Forward<PFN_RegisterMem>(kPreset_RegisterMem, data, size, tag, flags);
}

bool CKeltoFX::Preset_SaveDefault(const char* path) { return Forward<PFN_SaveDefault>(kPreset_SaveDefault, path); }

bool CKeltoFX::Preset_SaveDefault2(const void* data, unsigned size) {
  return Forward<PFN_SaveDefault2>(kPreset_SaveDefault2, data, size);
}

bool CKeltoFX::Preset_SetActive(int outputMode, int soundMode) {
  return Forward<PFN_IntInt>(kPreset_SetActive, outputMode, soundMode);
}

bool CKeltoFX::Preset_GetActive(int* outputMode, int* soundMode) {
  return Forward<PFN_IntPtrIntPtr>(kPreset_GetActive, outputMode, soundMode);
}

bool CKeltoFX::Preset_SetParameter(unsigned id, double value, int outputMode, int soundMode) {
  return Forward<PFN_PresetSetParameter>(kPreset_SetParameter, id, value, outputMode, soundMode);
}

bool CKeltoFX::Preset_GetParameter(unsigned id, double* value, int outputMode, int soundMode) {
  return Forward<PFN_PresetGetParameter>(kPreset_GetParameter, id, value, outputMode, soundMode);
}

// Same signature as KeltoFX_Preset_GetParameter; only the bound export differs.
bool CKeltoFX::Preset_GetDefaultParameter(unsigned id, double* value, int outputMode, int soundMode) {
  return Forward<PFN_PresetGetParameter>(kPreset_GetDefaultParameter, id, value, outputMode, soundMode);
}

bool CKeltoFX::Preset_RevertToDefault(int outputMode, int soundMode) {
  return Forward<PFN_IntInt>(kPreset_RevertToDefault, outputMode, soundMode);
}

bool CKeltoFX::Preset_SetType(int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_SetType>(kPreset_SetType, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_GetType(int outputMode, int soundMode, unsigned* tags) {
  return Forward<PFN_GetType>(kPreset_GetType, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_GetDefaultType(int outputMode, int soundMode, unsigned* tags) {
  return Forward<PFN_GetType>(kPreset_GetDefaultType, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_GetName(char* name, int size, int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_GetName>(kPreset_GetName, name, size, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_GetNameW(wchar_t* name, int size, int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_GetNameW>(kPreset_GetNameW, name, size, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_SetNameW(wchar_t* name, int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_SetNameW>(kPreset_SetNameW, name, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_GetCount(int* outputModeCount, int* soundModeCount) {
  return Forward<PFN_IntPtrIntPtr>(kPreset_GetCount, outputModeCount, soundModeCount);
}

bool CKeltoFX::Preset_GetOutputName(char* name, int size, int outputMode) {
  return Forward<PFN_GetOutputName>(kPreset_GetOutputName, name, size, outputMode);
}

bool CKeltoFX::Preset_GetParametersArray(const unsigned* ids, double* values, unsigned count, int outputMode,
                                         int soundMode, unsigned tags) {
  return Forward<PFN_PresetGetParametersArray>(kPreset_GetParametersArray, ids, values, count, outputMode, soundMode,
                                               tags);
}

bool CKeltoFX::Preset_SetParametersArray(const unsigned* ids, const double* values, unsigned count, int outputMode,
                                         int soundMode, unsigned tags) {
  return Forward<PFN_PresetSetParametersArray>(kPreset_SetParametersArray, ids, values, count, outputMode, soundMode,
                                               tags);
}

// Preset_Add and Preset_Delete reuse the (int, int, unsigned) signature of Preset_SetType.
bool CKeltoFX::Preset_Add(int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_SetType>(kPreset_Add, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_Delete(int outputMode, int soundMode, unsigned tags) {
  return Forward<PFN_SetType>(kPreset_Delete, outputMode, soundMode, tags);
}

bool CKeltoFX::Preset_RegisterChangeNotification(KeltoFXPresetChangeCallback callback, void* userData) {
  return Forward<PFN_PresetRegisterChangeNotification>(kPreset_RegisterChangeNotification, callback, userData);
}

// As the listener overload above, but for preset changes through OnPresetChangeNotification.
bool CKeltoFX::Preset_RegisterChangeNotification(CKeltoFXEvent* listener) {
  return Forward<PFN_PresetRegisterChangeNotification>(kPreset_RegisterChangeNotification,
                                                       &CKeltoFX::OnPresetChangeNotification,
                                                       static_cast<void*>(listener));
}

// The parent and the callback are passed to the library untouched; no trampoline is inserted here,
// unlike the listener overloads.
bool CKeltoFX::CreatePluginWindow(unsigned long parent, int style, unsigned flags,
                                  KeltoFXParameterChangeCallback callback, void* userData) {
  return Forward<PFN_CreatePluginWindow>(kCreatePluginWindow, parent, style, flags, callback, userData);
}

bool CKeltoFX::DetachPluginWindow(unsigned long window, unsigned flags) {
  return Forward<PFN_DetachPluginWindow>(kDetachPluginWindow, window, flags);
}
