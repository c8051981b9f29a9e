/*
 * Loads the shell library with dlopen and binds its exports by name into typed function pointers,
 * one pointer per forwarding method. kNames fixes the export order. The constructor binds in that
 * same order through a running index, and IsBound reads the pointers in that order too, so the
 * three lists must stay aligned entry for entry. Each forwarder calls its pointer when it is
 * bound; otherwise it returns false, or nullptr for initialize, without calling anything. create
 * resolves the install path under the system root and hands it to createFromFile, which does the
 * opening.
 */
#include "QuorAudioShellWapper.h"

#include <dlfcn.h>

#include <string>

#include "paths.h"

namespace {

// Index i of FunctionName and IsBound refers to this order: 0 is KeltoFX_Initialize and 22 is
// KeltoFX_Preset_SetTypeEx. Because the array is sized by kFunctionCount, an initializer with more
// names does not compile.
constexpr const char* kNames[CQuorAudioShellWapper::kFunctionCount] = {
    "KeltoFX_Initialize",
    "KeltoFX_Uninitialize",
    "KeltoFX_RegisterChangeNotification",
    "KeltoFX_Preset_RegisterChangeNotification",
    "KeltoFX_RegisterChangeNotification_Array",
    "KeltoFX_SetParameter",
    "KeltoFX_SetParametersArray",
    "KeltoFX_GetParameter",
    "KeltoFX_GetParametersArray",
    "KeltoFX_Preset_SetParameter",
    "KeltoFX_Preset_GetParameter",
    "KeltoFX_Preset_GetParametersArray",
    "KeltoFX_Preset_SetParametersArray",
    "KeltoFX_Preset_RegisterFile",
    "KeltoFX_Preset_SetActive",
    "KeltoFX_Preset_GetActive",
    "KeltoFX_Preset_GetCount",
    "KeltoFX_Preset_GetOutputName",
    "KeltoFX_Preset_GetName",
    "KeltoFX_Preset_RevertToDefault",
    "KeltoFX_Preset_GetType",
    "KeltoFX_Preset_SetType",
    "KeltoFX_Preset_SetTypeEx",
};

// dlsym returns null for a name the library does not export, so the field stays null and its
// forwarder answers false. Fn is deduced from the field, so each pointer takes its member's exact
// type through the cast from dlsym's void*, as POSIX permits.
template <typename Fn>
void bind(void* library, int index, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, kNames[index]));
}

}  // namespace

// systemPath places the install path under the system root. The string outlives the dlopen call
// inside createFromFile, which is the only place the path is needed.
std::unique_ptr<CQuorAudioShellWapper> CQuorAudioShellWapper::create() {
  const std::string path = kelto::host::systemPath(kShellLibraryPath);
  return createFromFile(path.c_str());
}

std::unique_ptr<CQuorAudioShellWapper> CQuorAudioShellWapper::createFromFile(const char* libraryFile) {
  // Refused before dlopen, because dlopen with a null name returns a handle to the main program,
  // and the wrapper would then bind whatever the process itself exports.
  if (libraryFile == nullptr || *libraryFile == '\0') return nullptr;
  // RTLD_NOW makes a library with unresolved references fail here rather than at a later call.
  // RTLD_LOCAL keeps its exports out of global symbol lookup, so they are reached only through
  // dlsym on this handle.
  void* library = ::dlopen(libraryFile, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return nullptr;
  // The constructor is private, so every instance comes from here with a non-null handle. Each
  // instance owns one dlopen reference, which its destructor releases; copying is deleted so that
  // reference is never closed twice.
  return std::unique_ptr<CQuorAudioShellWapper>(new CQuorAudioShellWapper(library));
}

// i advances after each bind, so the n-th line binds kNames[n]. A line added here without the
// matching name at the same place in kNames shifts every later pointer onto a different export
// with a different signature.
CQuorAudioShellWapper::CQuorAudioShellWapper(void* library) : m_library(library) {
  int i = 0;
  bind(library, i++, m_KeltoFX_Initialize);
  bind(library, i++, m_KeltoFX_Uninitialize);
  bind(library, i++, m_KeltoFX_RegisterChangeNotification);
  bind(library, i++, m_KeltoFX_Preset_RegisterChangeNotification);
  bind(library, i++, m_KeltoFX_RegisterChangeNotification_Array);
  bind(library, i++, m_KeltoFX_SetParameter);
  bind(library, i++, m_KeltoFX_SetParametersArray);
  bind(library, i++, m_KeltoFX_GetParameter);
  bind(library, i++, m_KeltoFX_GetParametersArray);
  bind(library, i++, m_KeltoFX_Preset_SetParameter);
  bind(library, i++, m_KeltoFX_Preset_GetParameter);
  bind(library, i++, m_KeltoFX_Preset_GetParametersArray);
  bind(library, i++, m_KeltoFX_Preset_SetParametersArray);
  bind(library, i++, m_KeltoFX_Preset_RegisterFile);
  bind(library, i++, m_KeltoFX_Preset_SetActive);
  bind(library, i++, m_KeltoFX_Preset_GetActive);
  bind(library, i++, m_KeltoFX_Preset_GetCount);
  bind(library, i++, m_KeltoFX_Preset_GetOutputName);
  bind(library, i++, m_KeltoFX_Preset_GetName);
  bind(library, i++, m_KeltoFX_Preset_RevertToDefault);
  bind(library, i++, m_KeltoFX_Preset_GetType);
  bind(library, i++, m_KeltoFX_Preset_SetType);
  bind(library, i++, m_KeltoFX_Preset_SetTypeEx);
}

// m_library is non-null for every instance createFromFile builds; the check only guards dlclose
// against a null handle.
CQuorAudioShellWapper::~CQuorAudioShellWapper() {
  // The mapping itself stays (RTLD_NODELETE); this drops our reference.
  if (m_library != nullptr) ::dlclose(m_library);
}

// Static, so it needs no loaded library. A negative i or an i of 23 or more gives nullptr.
const char* CQuorAudioShellWapper::FunctionName(int i) {
  return (i >= 0 && i < kFunctionCount) ? kNames[i] : nullptr;
}

// Rebuilds the flags on each call from the current pointers, in binding order; for example, i = 11
// reads m_KeltoFX_Preset_GetParametersArray.
bool CQuorAudioShellWapper::IsBound(int i) const {
  const bool bound[kFunctionCount] = {
      m_KeltoFX_Initialize != nullptr,
      m_KeltoFX_Uninitialize != nullptr,
      m_KeltoFX_RegisterChangeNotification != nullptr,
      m_KeltoFX_Preset_RegisterChangeNotification != nullptr,
      m_KeltoFX_RegisterChangeNotification_Array != nullptr,
      m_KeltoFX_SetParameter != nullptr,
      m_KeltoFX_SetParametersArray != nullptr,
      m_KeltoFX_GetParameter != nullptr,
      m_KeltoFX_GetParametersArray != nullptr,
      m_KeltoFX_Preset_SetParameter != nullptr,
      m_KeltoFX_Preset_GetParameter != nullptr,
      m_KeltoFX_Preset_GetParametersArray != nullptr,
      m_KeltoFX_Preset_SetParametersArray != nullptr,
      m_KeltoFX_Preset_RegisterFile != nullptr,
      m_KeltoFX_Preset_SetActive != nullptr,
      m_KeltoFX_Preset_GetActive != nullptr,
      m_KeltoFX_Preset_GetCount != nullptr,
      m_KeltoFX_Preset_GetOutputName != nullptr,
      m_KeltoFX_Preset_GetName != nullptr,
      m_KeltoFX_Preset_RevertToDefault != nullptr,
      m_KeltoFX_Preset_GetType != nullptr,
      m_KeltoFX_Preset_SetType != nullptr,
      m_KeltoFX_Preset_SetTypeEx != nullptr,
  };
  // The range test runs before the index, so i = -1 or i = 23 answers false instead of reading
  // outside the array.
  return i >= 0 && i < kFunctionCount && bound[i];
}

// The returned handle is what every other forwarder takes as its first argument. nullptr comes
// back both when the export is unbound and when the shell itself returns null, so a caller cannot
// tell these cases apart.
void* CQuorAudioShellWapper::initialize(const char* streamName, unsigned flags, const char* futurePath) {
  return m_KeltoFX_Initialize ? m_KeltoFX_Initialize(streamName, flags, futurePath) : nullptr;
}

// false covers both an unbound export and a shell that reports failure.
bool CQuorAudioShellWapper::uninitialize(void* handle) {
  return m_KeltoFX_Uninitialize ? m_KeltoFX_Uninitialize(handle) : false;
}

// reserved, the callback and userData pass through unchanged; the callback is later invoked by the
// shell, not by the wrapper.
bool CQuorAudioShellWapper::registerChangeNotification(void* handle, unsigned reserved,
                                                       KeltoFXParameterChangeCallback callback, void* userData) {
  return m_KeltoFX_RegisterChangeNotification
             ? m_KeltoFX_RegisterChangeNotification(handle, reserved, callback, userData)
             : false;
}

bool CQuorAudioShellWapper::enlistPresetChange(void* handle, KeltoFXPresetChangeCallback callback, void* userData) {
  return m_KeltoFX_Preset_RegisterChangeNotification
             ? m_KeltoFX_Preset_RegisterChangeNotification(handle, callback, userData)
             : false;
}

// Despite its name, this binds the parameter-array notification export,
// KeltoFX_RegisterChangeNotification_Array, not a preset export.
bool CQuorAudioShellWapper::enlistPresetArrayChange(void* handle, KeltoFXParametersArrayChangeCallback callback,
                                                    void* userData) {
  return m_KeltoFX_RegisterChangeNotification_Array
             ? m_KeltoFX_RegisterChangeNotification_Array(handle, callback, userData)
             : false;
}

bool CQuorAudioShellWapper::setParameter(void* handle, unsigned id, double value) {
  return m_KeltoFX_SetParameter ? m_KeltoFX_SetParameter(handle, id, value) : false;
}

// The non-const arrays convert implicitly to the const pointers of the bound type; count is passed
// as given.
bool CQuorAudioShellWapper::setParametersArray(void* handle, unsigned* ids, double* values, unsigned count) {
  return m_KeltoFX_SetParametersArray ? m_KeltoFX_SetParametersArray(handle, ids, values, count) : false;
}

// When the export is unbound nothing is called, so *value keeps whatever the caller put there.
bool CQuorAudioShellWapper::getParameter(void* handle, unsigned id, double* value) {
  return m_KeltoFX_GetParameter ? m_KeltoFX_GetParameter(handle, id, value) : false;
}

bool CQuorAudioShellWapper::getParametersArray(void* handle, unsigned* ids, double* values, unsigned count) {
  return m_KeltoFX_GetParametersArray ? m_KeltoFX_GetParametersArray(handle, ids, values, count) : false;
}

bool CQuorAudioShellWapper::presetSetParameter(void* handle, unsigned id, double value, int outputMode,
                                               int soundMode) {
  return m_KeltoFX_Preset_SetParameter ? m_KeltoFX_Preset_SetParameter(handle, id, value, outputMode, soundMode)
                                       : false;
}

bool CQuorAudioShellWapper::presetGetParameter(void* handle, unsigned id, double* value, int outputMode,
                                               int soundMode) {
  return m_KeltoFX_Preset_GetParameter ? m_KeltoFX_Preset_GetParameter(handle, id, value, outputMode, soundMode)
                                       : false;
}

// count is int here but unsigned in the non-preset array methods; each is passed through as its
// bound type declares.
bool CQuorAudioShellWapper::presetSetParametersArray(void* handle, unsigned* ids, double* values, int count,
                                                     int outputMode, int soundMode, unsigned type) {
  return m_KeltoFX_Preset_SetParametersArray
             ? m_KeltoFX_Preset_SetParametersArray(handle, ids, values, count, outputMode, soundMode, type)
             : false;
}

bool CQuorAudioShellWapper::presetGetParametersArray(void* handle, unsigned* ids, double* values, int count,
                                                     int outputMode, int soundMode, unsigned type) {
  return m_KeltoFX_Preset_GetParametersArray
             ? m_KeltoFX_Preset_GetParametersArray(handle, ids, values, count, outputMode, soundMode, type)
             : false;
}

// Forwards to KeltoFX_Preset_RegisterFile; path, tag and flags reach the shell untouched.
bool CQuorAudioShellWapper::enlistPresetFile(void* handle, const char* path, const char* tag, unsigned flags) {
  return m_KeltoFX_Preset_RegisterFile ? m_KeltoFX_Preset_RegisterFile(handle, path, tag, flags) : false;
}

bool CQuorAudioShellWapper::presetSetActive(void* handle, int outputMode, int soundMode) {
  return m_KeltoFX_Preset_SetActive ? m_KeltoFX_Preset_SetActive(handle, outputMode, soundMode) : false;
}

bool CQuorAudioShellWapper::presetGetActive(void* handle, int* outputMode, int* soundMode) {
  return m_KeltoFX_Preset_GetActive ? m_KeltoFX_Preset_GetActive(handle, outputMode, soundMode) : false;
}

bool CQuorAudioShellWapper::presetGetCount(void* handle, int* outputModeCount, int* soundModeCount) {
  return m_KeltoFX_Preset_GetCount ? m_KeltoFX_Preset_GetCount(handle, outputModeCount, soundModeCount) : false;
}

// The wrapper never touches the buffer; when the export is unbound, name keeps its earlier
// contents.
bool CQuorAudioShellWapper::presetGetOutputName(void* handle, char* name, int bufferSize, int outputMode) {
  return m_KeltoFX_Preset_GetOutputName ? m_KeltoFX_Preset_GetOutputName(handle, name, bufferSize, outputMode)
                                        : false;
}

bool CQuorAudioShellWapper::presetGetName(void* handle, char* name, int size, int outputMode, int soundMode,
                                          unsigned type) {
  return m_KeltoFX_Preset_GetName ? m_KeltoFX_Preset_GetName(handle, name, size, outputMode, soundMode, type)
                                  : false;
}

bool CQuorAudioShellWapper::revertToDefault(void* handle, int outputMode, int soundMode) {
  return m_KeltoFX_Preset_RevertToDefault ? m_KeltoFX_Preset_RevertToDefault(handle, outputMode, soundMode) : false;
}

// Same call as presetGetType, with the same false answer when KeltoFX_Preset_GetType is unbound.
bool CQuorAudioShellWapper::getCurrentType(void* handle, int outputMode, int soundMode, unsigned* type) {
  return presetGetType(handle, outputMode, soundMode, type);
}

bool CQuorAudioShellWapper::presetSetType(void* handle, int outputMode, int sopundMode, unsigned type) {
  return m_KeltoFX_Preset_SetType ? m_KeltoFX_Preset_SetType(handle, outputMode, sopundMode, type) : false;
}

// The two masks are passed in this order: typesEnable first, then typesDisable.
bool CQuorAudioShellWapper::presetSetTypeEx(void* handle, int outputMode, int soundMode, unsigned typesEnable,
                                            unsigned typesDisable) {
  return m_KeltoFX_Preset_SetTypeEx
             ? m_KeltoFX_Preset_SetTypeEx(handle, outputMode, soundMode, typesEnable, typesDisable)
             : false;
}

// When the export is unbound, *type is left as the caller set it.
bool CQuorAudioShellWapper::presetGetType(void* handle, int outputMode, int soundMode, unsigned* type) {
  return m_KeltoFX_Preset_GetType ? m_KeltoFX_Preset_GetType(handle, outputMode, soundMode, type) : false;
}
