// Stand-in shell libraries for the chained loader's tests. Every export records
// its call as text ("SetParameter 2408 57") so a test can see which export a
// forwarder reached and with which arguments, and answers 1 for the handle it
// handed out. Three builds of this file:
//   FAKE_SHELL_FULL       every name the loader binds
//   FAKE_SHELL_PARTIAL    KeltoFX_Initialize, KeltoFX_Uninitialize and KeltoFX_GetParameter only
//   FAKE_SHELL_UNRESOLVED KeltoFX_Initialize calling a function no library defines
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KeltoQuorAudioGeneric.h"

// The C linkage keeps each name unmangled, so a loader that looks exports up by their plain text
// finds them. Default visibility keeps them exported even when the build hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Only the address of this variable matters. Every successful KeltoFX_Initialize returns
// &g_shellToken, and call() compares handles against that address; the int value itself is never
// read.
int g_shellToken = 0;
// Counts each Initialize minus each Uninitialize that passed the handle check. Two Initialize
// calls and one good Uninitialize leave 1, and FakeShell_Reset sets it back to 0.
int g_liveShells = 0;
// Holds only the most recent call. Each record() or call() overwrites it, so a test must read
// FakeShell_LastCall before the next export runs.
char g_lastCall[512] = {};
// Stored by the two registration exports and used by the Fire exports. FakeShell_Reset clears both
// callbacks, and those callbacks alone decide whether a Fire export does anything.
KeltoFXParameterChangeCallback g_parameterCallback = nullptr;
void* g_parameterUserData = nullptr;
KeltoFXPresetChangeCallback g_presetCallback = nullptr;
void* g_presetUserData = nullptr;

// The format attribute makes the compiler check each argument list against its format string.
// [[maybe_unused]] is needed because the FAKE_SHELL_UNRESOLVED build calls neither helper.
[[maybe_unused]] __attribute__((format(printf, 1, 2))) void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf stops at 511 characters and always writes a terminator, so an overlong record is cut
  // short instead of running past the buffer.
  std::vsnprintf(g_lastCall, sizeof g_lastCall, format, args);
  va_end(args);
}

// Records the call and answers whether h is the handle this library gave out.
[[maybe_unused]] __attribute__((format(printf, 2, 3))) bool call(void* h, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_lastCall, sizeof g_lastCall, format, args);
  va_end(args);
  // The call is recorded before the handle is checked, so a test can see that a forwarder reached
  // the export even with a wrong handle. For example, Uninitialize(nullptr) records "Uninitialize"
  // and answers false.
  return h == &g_shellToken;
}

}  // namespace

// Returns the shared buffer itself, so its text changes with the next recorded call.
FAKE_EXPORT const char* FakeShell_LastCall() { return g_lastCall; }
FAKE_EXPORT int FakeShell_LiveShells() { return g_liveShells; }
FAKE_EXPORT void FakeShell_Reset() {
  g_liveShells = 0;
  g_lastCall[0] = '\0';
  g_parameterCallback = nullptr;
  g_presetCallback = nullptr;
}
// Runs the stored callback at once on the caller's thread with the stored user data. It does
// nothing until a registration export has stored a callback.
FAKE_EXPORT void FakeShell_FireParameterChange(unsigned id, double value) {
  if (g_parameterCallback != nullptr) g_parameterCallback(id, value, g_parameterUserData);
}
FAKE_EXPORT void FakeShell_FirePresetChange(int outputMode, int soundMode) {
  if (g_presetCallback != nullptr) g_presetCallback(outputMode, soundMode, g_presetUserData);
}

#if defined(FAKE_SHELL_UNRESOLVED)
// Declared with C linkage but defined nowhere here. The built library therefore carries an
// undefined reference that the dynamic loader has to resolve.
extern "C" void* kelto_fake_shell_nowhere(const char* streamName);
// The arguments are not recorded and the live count does not change; the only work is the call to
// the undefined function.
FAKE_EXPORT void* KeltoFX_Initialize(const char* streamName, unsigned, const char*) {
  return kelto_fake_shell_nowhere(streamName);
}
#else
// Null names are recorded as "(null)" because passing a null pointer to %s is undefined in printf.
// For example, ("APORenderC", 0, nullptr) records "Initialize APORenderC 0 (null)". Every call
// returns the same address, so two shells share one handle and the live count reaches 2.
FAKE_EXPORT void* KeltoFX_Initialize(const char* streamName, unsigned flags, const char* module) {
  record("Initialize %s %u %s", streamName != nullptr ? streamName : "(null)", flags,
         module != nullptr ? module : "(null)");
  ++g_liveShells;
  return &g_shellToken;
}
// Only the handle this library gave out lowers the count, so a foreign or null handle leaves
// g_liveShells unchanged.
FAKE_EXPORT bool KeltoFX_Uninitialize(void* h) {
  const bool ok = call(h, "Uninitialize");
  if (ok) --g_liveShells;
  return ok;
}
FAKE_EXPORT bool KeltoFX_GetParameter(void* h, unsigned id, double* value) {
  // The out-pointer is recorded as an address and never written. The caller's value stays as it
  // was, and the test sees only where the forwarder pointed.
  return call(h, "GetParameter %u %p", id, static_cast<void*>(value));
}
#endif

#if defined(FAKE_SHELL_FULL)
// Only the full build defines the exports from here on. The partial build stops after the three
// above.
FAKE_EXPORT bool KeltoFX_IsConnectionActive(void* h) { return call(h, "IsConnectionActive"); }
FAKE_EXPORT bool KeltoFX_SetParameter(void* h, unsigned id, double value) {
  // %g prints 57.0 as "57", which gives the recorded form "SetParameter 2408 57".
  return call(h, "SetParameter %u %g", id, value);
}
FAKE_EXPORT bool KeltoFX_GetParametersArray(void* h, const unsigned* ids, double* values, unsigned count) {
  return call(h, "GetParametersArray %p %p %u", static_cast<const void*>(ids), static_cast<void*>(values), count);
}
FAKE_EXPORT bool KeltoFX_SetParametersArray(void* h, const unsigned* ids, const double* values, unsigned count) {
  return call(h, "SetParametersArray %p %p %u", static_cast<const void*>(ids), static_cast<const void*>(values),
              count);
}
FAKE_EXPORT bool KeltoFX_SetChunk(void* h, unsigned id, const void* data, unsigned long size) {
  return call(h, "SetChunk %u %p %lu", id, data, size);
}
FAKE_EXPORT bool KeltoFX_GetChunk(void* h, unsigned id, void* buffer, unsigned long* size) {
  return call(h, "GetChunk %u %p %p", id, buffer, static_cast<void*>(size));
}
// The bool is printed as 1 or 0 through an explicit conversion, so the recorded text does not
// depend on how a bool is promoted for a variadic call.
FAKE_EXPORT bool KeltoFX_SetBypassMode(void* h, bool bypass) { return call(h, "SetBypassMode %d", bypass ? 1 : 0); }
FAKE_EXPORT bool KeltoFX_SetDoubleBufferingMode(void* h, int mode, int value) {
  return call(h, "SetDoubleBufferingMode %d %d", mode, value);
}
FAKE_EXPORT bool KeltoFX_SetProperty(void* h, unsigned id, const void* data, unsigned size) {
  return call(h, "SetProperty %u %p %u", id, data, size);
}
FAKE_EXPORT bool KeltoFX_GetProperty(void* h, unsigned id, void* buffer, unsigned size, unsigned long* returned) {
  return call(h, "GetProperty %u %p %u %p", id, buffer, size, static_cast<void*>(returned));
}
// The callback and user data are stored before call() checks the handle, so
// FakeShell_FireParameterChange reaches them even after a registration that answered false. Only
// the reserved value and the user data appear in the recorded text.
FAKE_EXPORT bool KeltoFX_RegisterChangeNotification(void* h, unsigned reserved, KeltoFXParameterChangeCallback callback,
                                                    void* userData) {
  g_parameterCallback = callback;
  g_parameterUserData = userData;
  return call(h, "RegisterChangeNotification %u %p", reserved, userData);
}
FAKE_EXPORT bool KeltoFX_VendorSpecific(void* h, unsigned a, unsigned b, void* data, unsigned size) {
  return call(h, "VendorSpecific %u %u %p %u", a, b, data, size);
}
FAKE_EXPORT bool KeltoFX_Preset_SaveDefault(void* h, const char* path) {
  return call(h, "Preset_SaveDefault %s", path);
}
FAKE_EXPORT bool KeltoFX_Preset_SaveDefault2(void* h, const void* data, unsigned size) {
  return call(h, "Preset_SaveDefault2 %p %u", data, size);
}
FAKE_EXPORT bool KeltoFX_Preset_RegisterFile(void* h, const char* path, const char* tag, unsigned flags) {
  return call(h, "Preset_RegisterFile %s %s %u", path, tag, flags);
}
FAKE_EXPORT bool KeltoFX_Preset_RegisterMem(void* h, const void* data, unsigned size, const char* tag, unsigned flags) {
  return call(h, "Preset_RegisterMem %p %u %s %u", data, size, tag, flags);
}
FAKE_EXPORT bool KeltoFX_Preset_SetActive(void* h, int outputMode, int soundMode) {
  return call(h, "Preset_SetActive %d %d", outputMode, soundMode);
}
FAKE_EXPORT bool KeltoFX_Preset_GetActive(void* h, int* outputMode, int* soundMode) {
  return call(h, "Preset_GetActive %p %p", static_cast<void*>(outputMode), static_cast<void*>(soundMode));
}
FAKE_EXPORT bool KeltoFX_Preset_SetParameter(void* h, unsigned id, double value, int outputMode, int soundMode) {
  return call(h, "Preset_SetParameter %u %g %d %d", id, value, outputMode, soundMode);
}
FAKE_EXPORT bool KeltoFX_Preset_GetParameter(void* h, unsigned id, double* value, int outputMode, int soundMode) {
  return call(h, "Preset_GetParameter %u %p %d %d", id, static_cast<void*>(value), outputMode, soundMode);
}
FAKE_EXPORT bool KeltoFX_Preset_GetDefaultParameter(void* h, unsigned id, double* value, int outputMode,
                                                    int soundMode) {
  return call(h, "Preset_GetDefaultParameter %u %p %d %d", id, static_cast<void*>(value), outputMode, soundMode);
}
FAKE_EXPORT bool KeltoFX_Preset_RevertToDefault(void* h, int outputMode, int soundMode) {
  return call(h, "Preset_RevertToDefault %d %d", outputMode, soundMode);
}
FAKE_EXPORT bool KeltoFX_Preset_SetType(void* h, int outputMode, int soundMode, unsigned tags) {
  // The tags are recorded in hexadecimal, so a bit mask such as 0x10 reads as it is usually
  // written.
  return call(h, "Preset_SetType %d %d 0x%x", outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_GetType(void* h, int outputMode, int soundMode, unsigned* tags) {
  return call(h, "Preset_GetType %d %d %p", outputMode, soundMode, static_cast<void*>(tags));
}
FAKE_EXPORT bool KeltoFX_Preset_GetDefaultType(void* h, int outputMode, int soundMode, unsigned* tags) {
  return call(h, "Preset_GetDefaultType %d %d %p", outputMode, soundMode, static_cast<void*>(tags));
}
FAKE_EXPORT bool KeltoFX_Preset_GetName(void* h, char* name, int size, int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_GetName %p %d %d %d 0x%x", static_cast<void*>(name), size, outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_GetCount(void* h, int* outputModeCount, int* soundModeCount) {
  return call(h, "Preset_GetCount %p %p", static_cast<void*>(outputModeCount), static_cast<void*>(soundModeCount));
}
FAKE_EXPORT bool KeltoFX_Preset_GetNameW(void* h, wchar_t* name, int size, int outputMode, int soundMode,
                                         unsigned tags) {
  return call(h, "Preset_GetNameW %p %d %d %d 0x%x", static_cast<void*>(name), size, outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_SetNameW(void* h, wchar_t* name, int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_SetNameW %p %d %d 0x%x", static_cast<void*>(name), outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_GetParametersArray(void* h, const unsigned* ids, double* values, unsigned count,
                                                   int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_GetParametersArray %p %p %u %d %d 0x%x", static_cast<const void*>(ids),
              static_cast<void*>(values), count, outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_SetParametersArray(void* h, const unsigned* ids, const double* values, unsigned count,
                                                   int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_SetParametersArray %p %p %u %d %d 0x%x", static_cast<const void*>(ids),
              static_cast<const void*>(values), count, outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_Add(void* h, int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_Add %d %d 0x%x", outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_Delete(void* h, int outputMode, int soundMode, unsigned tags) {
  return call(h, "Preset_Delete %d %d 0x%x", outputMode, soundMode, tags);
}
FAKE_EXPORT bool KeltoFX_Preset_GetOutputName(void* h, char* name, int size, int outputMode) {
  return call(h, "Preset_GetOutputName %p %d %d", static_cast<void*>(name), size, outputMode);
}
// Same order as the parameter registration: the callback is kept whatever the handle, and only the
// user data is recorded.
FAKE_EXPORT bool KeltoFX_Preset_RegisterChangeNotification(void* h, KeltoFXPresetChangeCallback callback,
                                                           void* userData) {
  g_presetCallback = callback;
  g_presetUserData = userData;
  return call(h, "Preset_RegisterChangeNotification %p", userData);
}
// The callback parameter is unnamed and discarded. It is not stored, so
// FakeShell_FireParameterChange never reaches a callback passed here.
FAKE_EXPORT bool KeltoFX_CreatePluginWindow(void* h, unsigned long parent, int style, unsigned flags,
                                            KeltoFXParameterChangeCallback, void* userData) {
  return call(h, "CreatePluginWindow %lu %d %u %p", parent, style, flags, userData);
}
FAKE_EXPORT bool KeltoFX_DetachPluginWindow(void* h, unsigned long window, unsigned flags) {
  return call(h, "DetachPluginWindow %lu %u", window, flags);
}
#endif
