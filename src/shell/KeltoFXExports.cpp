// The KeltoFX_ exported interface: each function traces its call, forwards
// to one operation of the shell object behind the handle and traces the
// result. Pointers are traced with %p, and a text buffer is traced only when
// the operation succeeded (and so terminated it).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "KeltoFXImpl.h"
#include "KeltoFXInterface.h"
#include "algsys.h"

namespace {

// Passed to every trace as the source name in place of __FILE__, so all traces of exported calls
// are reported under this one fixed name.
constexpr const char* kTraceSource = "Platform/MacOS/QuorAudioShell/KeltoQuorAudioGeneric_mac";
// Caps the traced text of one value. valueText formats into a buffer of this size, and bufferText
// keeps at most kValueTextSize - 1 = 255 characters of a caller's buffer.
constexpr std::size_t kValueTextSize = 256;

// Turns a handle back into the shell object. KeltoFX_Initialize builds each handle from a
// CKeltoQuorAudioGeneric pointer, which is the type this cast yields, so the pointer comes back as
// it went out.
CKeltoQuorAudioGeneric* shell(KELTOFX h) { return static_cast<CKeltoQuorAudioGeneric*>(h); }

// Used for text handed to the trace as %s. A null pointer is traced as an empty string, since %s
// must not be given null.
const char* text(const char* s) { return s ? s : ""; }
// Like text, but a missing argument shows in the trace as NULL instead of as an empty string.
const char* textOrNull(const char* s) { return s ? s : "NULL"; }

template <typename F>
const void* fnPointer(F f) {
  // %p takes an object pointer, so a callback's function pointer is converted to const void*
  // before it is traced. The result is only printed.
  return reinterpret_cast<const void*>(f);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format attribute lets the compiler check the arguments of each call against its format
// string. The format passed on inside cannot be checked, which is why that warning is silenced
// here.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* format, ...) {
  // If the call leaves enabled untouched, it stays -1. That is below every level used here, so
  // nothing is traced.
  int enabled = -1;
  ALGSYS_TraceGet(&enabled, nullptr);
  // Only the low 16 bits of the enabled level are compared. A call is traced when its level is at
  // most the enabled one: with level 4 enabled, call entries (level 4) are traced and results
  // (level 7) are not.
  if (static_cast<short>(enabled) < level) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 1023 characters plus the terminator, because vsnprintf never writes
  // past the buffer.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // The message goes in as the argument of a fixed "%s", so any % characters in traced names or
  // texts are not read again as format directives.
  ALGSYS_DoTrace(kTraceSource, __LINE__, level, nullptr, "%s", message);
}
#pragma GCC diagnostic pop

// Traces the result of an operation with no out-value to show, at level 7 as 1 or 0, e.g.
// "KeltoFX_SetChunk(...)=1".
void traceResult(const char* name, bool result) { trace(7, "%s(...)=%d", name, result ? 1 : 0); }

// The value text of a result trace: "NULL" for a missing out-pointer.
template <typename T>
std::string valueText(const T* value, const char* format) {
  // A missing out-pointer is never dereferenced; the trace shows NULL in its place.
  if (value == nullptr) return "NULL";
  char buffer[kValueTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // format must match T, e.g. "%g" for double and "%lu" for unsigned long. A double 0.25 becomes
  // "0.25", and output longer than 255 characters is cut.
  std::snprintf(buffer, sizeof buffer, format, *value);
#pragma GCC diagnostic pop
  return buffer;
}

// A caller's text buffer, traced only when the call succeeded.
std::string bufferText(const char* buffer, bool result) {
  if (buffer == nullptr) return "NULL";
  // After a failed call the buffer may hold no terminated text, so it is not read. "_" stands in
  // its place, the same placeholder the traces use for arguments they do not show.
  if (!result) return "_";
  // Reads up to the terminating NUL that a successful operation has written, and keeps the first
  // 255 characters.
  return std::string(buffer).substr(0, kValueTextSize - 1);
}

}  // namespace

extern "C" {

// Creates the shell object for a stream and returns its handle. It returns null when the stream
// name is not accepted.
KELTOFX KeltoFX_Initialize(const char* streamName, unsigned flags, const char* module) {
  int streamType = -1;
  // A null stream name selects stream type 0.
  if (streamName == nullptr) {
    streamType = 0;
  } else {
    std::string name(streamName);
    // Only the part before the first ';' is compared. With no ';', find gives npos and substr
    // keeps the whole name, so "APORenderC;x" is compared as "APORenderC".
    name = name.substr(0, name.find(';'));
    // The comparison ignores case, so "aporenderc" also selects type 15. Any other name leaves
    // streamType at -1, and no object is made.
    if (::strcasecmp(name.c_str(), "APORenderC") == 0) streamType = 15;
  }
  CKeltoFXImpl* object = streamType >= 0 ? new CKeltoFXImpl(streamType, flags) : nullptr;
  // Traced after the object is made and before it is initialized, so the trace shows the new
  // handle, or null for a rejected stream.
  trace(4, "KeltoFX_Initialize([kfx==%p] \"%s\", %u, \"%s\")", static_cast<void*>(object), textOrNull(streamName),
        flags, textOrNull(module));
  if (object != nullptr) object->Initialize(streamName, flags, module);
  // Converted to the base type first, the same type shell() casts the handle back to.
  return static_cast<KELTOFX>(static_cast<CKeltoQuorAudioGeneric*>(object));
}

// Ends the handle's life: after this call the handle must not be used again, whatever the result.
bool KeltoFX_Uninitialize(KELTOFX h) {
  trace(4, "KeltoFX_Uninitialize(%p)", h);
  bool result = false;
  if (h != nullptr) {
    result = shell(h)->Uninitialize();
    // The object is deleted even when its Uninitialize reports failure. A null handle deletes
    // nothing and returns false.
    delete shell(h);
  }
  traceResult("KeltoFX_Uninitialize", result);
  return result;
}

bool KeltoFX_GetParameter(KELTOFX h, unsigned id, double* value) {
  trace(4, "KeltoFX_GetParameter(%p, %u, *)", h, id);
  // Unlike most getters here, this one refuses a null value pointer before the shell object is
  // called. The && chain also keeps a null handle from ever reaching shell().
  const bool result = h != nullptr && value != nullptr && shell(h)->GetParameter(id, value);
  // valueText reads *value whatever the result, so after a failed call the trace shows whatever
  // the pointer holds.
  trace(7, "KeltoFX_GetParameter(_, _, %s)=%d", valueText(value, "%g").c_str(), result);
  return result;
}

bool KeltoFX_GetChunk(KELTOFX h, unsigned id, void* buffer, unsigned long* size) {
  trace(4, "KeltoFX_GetChunk(%p, %u, *[], *)", h, id);
  // Here the buffer and size pointers go to the shell object unchecked. The trace shows the size
  // only through valueText, which turns a null size into NULL.
  const bool result = h != nullptr && shell(h)->GetChunk(id, buffer, size);
  trace(7, "KeltoFX_GetChunk(_, _, _, %s)=%d", valueText(size, "%lu").c_str(), result);
  return result;
}

bool KeltoFX_GetProperty(KELTOFX h, unsigned id, void* buffer, unsigned size, unsigned long* returned) {
  trace(4, "KeltoFX_GetProperty(%p, %u, *, %u, *)", h, id, size);
  const bool result = h != nullptr && shell(h)->GetProperty(id, buffer, size, returned);
  trace(7, "KeltoFX_GetProperty(_, _, _, _, %s)=%d", valueText(returned, "%lu").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetActive(KELTOFX h, int* outputMode, int* soundMode) {
  trace(4, "KeltoFX_Preset_GetActive(%p, *, *)", h);
  const bool result = h != nullptr && shell(h)->Preset_GetActive(outputMode, soundMode);
  // Each out-pointer is traced on its own, so one missing pointer shows as NULL without hiding the
  // other's value.
  trace(7, "KeltoFX_Preset_GetActive(_, %s, %s)=%d", valueText(outputMode, "%d").c_str(),
        valueText(soundMode, "%d").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetParameter(KELTOFX h, unsigned id, double* value, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_GetParameter(%p, %u, *, %d, %d)", h, id, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_GetParameter(id, value, outputMode, soundMode);
  trace(7, "KeltoFX_Preset_GetParameter(_, _, %s, _, _)=%d", valueText(value, "%g").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetDefaultParameter(KELTOFX h, unsigned id, double* value, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_GetDefaultParameter(%p, %u, *, %d, %d)", h, id, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_GetDefaultParameter(id, value, outputMode, soundMode);
  trace(7, "KeltoFX_Preset_GetDefaultParameter(_, _, %s, _, _)=%d", valueText(value, "%g").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetType(KELTOFX h, int outputMode, int soundMode, unsigned* tags) {
  trace(4, "KeltoFX_Preset_GetType(%p, %d, %d, *)", h, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_GetType(outputMode, soundMode, tags);
  trace(7, "KeltoFX_Preset_GetType(_, _, _, %s)=%d", valueText(tags, "%u").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetDefaultType(KELTOFX h, int outputMode, int soundMode, unsigned* tags) {
  trace(4, "KeltoFX_Preset_GetDefaultType(%p, %d, %d, *)", h, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_GetDefaultType(outputMode, soundMode, tags);
  trace(7, "KeltoFX_Preset_GetDefaultType(_, _, _, %s)=%d", valueText(tags, "%u").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetName(KELTOFX h, char* name, int size, int outputMode, int soundMode, unsigned tags) {
  trace(4, "KeltoFX_Preset_GetName(%p, *, %d, %d, %d, 0x%08x)", h, size, outputMode, soundMode, tags);
  const bool result = h != nullptr && shell(h)->Preset_GetName(h, name, size, outputMode, soundMode, tags);
  // The name buffer is traced only after a successful call, cut to 255 characters.
  trace(7, "KeltoFX_Preset_GetName(_, %s, _, _, _, _)=%d", bufferText(name, result).c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetProperty(KELTOFX h, unsigned id, void* buffer, unsigned size, unsigned long* returned,
                                int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_GetProperty(%p, %u, *, %u, *, %d, %d)", h, id, size, outputMode, soundMode);
  const bool result =
      h != nullptr && shell(h)->Preset_GetProperty(id, buffer, size, returned, outputMode, soundMode);
  trace(7, "KeltoFX_Preset_GetProperty(_, _, _, _, %s, _, _)=%d", valueText(returned, "%lu").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetCount(KELTOFX h, int* outputModeCount, int* soundModeCount) {
  trace(4, "KeltoFX_Preset_GetCount(%p, *, *)", h);
  const bool result = h != nullptr && shell(h)->Preset_GetCount(outputModeCount, soundModeCount);
  trace(7, "KeltoFX_Preset_GetCount(_, %s, %s, _)=%d", valueText(outputModeCount, "%d").c_str(),
        valueText(soundModeCount, "%d").c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetNameW(KELTOFX h, wchar_t* name, int size, int outputMode, int soundMode, unsigned tags) {
  trace(4, "KeltoFX_Preset_GetNameW(%p, *, %d, %d, %d, 0x%08x)", h, size, outputMode, soundMode, tags);
  // The wide-character name is not traced and no result line is written; only the call itself
  // appears, at level 4.
  return h != nullptr && shell(h)->Preset_GetNameW(name, size, outputMode, soundMode, tags);
}

bool KeltoFX_Preset_GetOutputName(KELTOFX h, char* name, int size, int outputMode) {
  trace(4, "KeltoFX_Preset_GetOutputName(%p, *, %d, %d)", h, size, outputMode);
  const bool result = h != nullptr && shell(h)->Preset_GetOutputName(name, size, outputMode);
  trace(7, "KeltoFX_Preset_GetOutputName(_, %s, _, _)=%d", bufferText(name, result).c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetSoundMode(KELTOFX h, int* soundMode, int outputMode) {
  trace(4, "KeltoFX_Preset_GetSoundMode(%p, *, %d)", h, outputMode);
  const bool result = h != nullptr && shell(h)->Preset_GetSoundMode(soundMode, outputMode);
  trace(7, "KeltoFX_Preset_GetSoundMode(_, %s, _)=%d", valueText(soundMode, "%d").c_str(), result);
  return result;
}

bool KeltoFX_GetRuntimeData_Value(KELTOFX h, unsigned id, int* value) {
  trace(4, "KeltoFX_GetRuntimeData_Value(%p, %u, *)", h, id);
  // As in KeltoFX_GetParameter, a null out-pointer fails the call before the shell object is
  // reached.
  const bool result = h != nullptr && value != nullptr && shell(h)->GetRuntimeData_Value(id, value);
  trace(7, "KeltoFX_GetRuntimeData_Value(_, _, %s)=%d", valueText(value, "%d").c_str(), result);
  return result;
}

bool KeltoFX_GetRuntimeData_Text(KELTOFX h, unsigned id, char* text, unsigned size) {
  trace(4, "KeltoFX_GetRuntimeData_Text(%p, %u, _, %u)", h, id, size);
  const bool result = h != nullptr && shell(h)->GetRuntimeData_Text(id, text, size);
  // The text is traced only if the call succeeded, because only then has the shell terminated it.
  trace(7, "KeltoFX_GetRuntimeData_Text(_, _, %s, _)=%d", bufferText(text, result).c_str(), result);
  return result;
}

bool KeltoFX_Preset_GetFlags(KELTOFX h, int outputMode, int soundMode, unsigned* flags) {
  trace(4, "KeltoFX_Preset_GetFlags(%p, %d, %d, _)", h, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_GetFlags(outputMode, soundMode, flags);
  trace(7, "KeltoFX_Preset_GetFlags(_, _, %s)=%d", valueText(flags, "%u").c_str(), result);
  return result;
}

bool KeltoFX_SetParameter(KELTOFX h, unsigned id, double value) {
  // %g shows the value with six significant digits, so 0.123456789 appears in the trace as
  // 0.123457.
  trace(4, "KeltoFX_SetParameter(%p, %u, %g)", h, id, value);
  const bool result = h != nullptr && shell(h)->SetParameter(id, value);
  traceResult("KeltoFX_SetParameter", result);
  return result;
}

bool KeltoFX_SetParametersArray(KELTOFX h, const unsigned* ids, const double* values, unsigned count) {
  // The arrays appear only as placeholders; count is the number of ids and values the caller
  // passes.
  trace(4, "KeltoFX_SetParametersArray(%p, *[...], *[...], %u)", h, count);
  const bool result = h != nullptr && shell(h)->SetParametersArray(ids, values, count);
  traceResult("KeltoFX_SetParametersArray", result);
  return result;
}

bool KeltoFX_GetParametersArray(KELTOFX h, const unsigned* ids, double* values, unsigned count) {
  trace(4, "KeltoFX_GetParametersArray(%p, *[...], *[...], %u)", h, count);
  const bool result = h != nullptr && shell(h)->GetParametersArray(ids, values, count);
  traceResult("KeltoFX_GetParametersArray", result);
  return result;
}

bool KeltoFX_SetChunk(KELTOFX h, unsigned id, const void* data, unsigned long size) {
  trace(4, "KeltoFX_SetChunk(%p, %u, *[], %lu)", h, id, size);
  const bool result = h != nullptr && shell(h)->SetChunk(id, data, size);
  traceResult("KeltoFX_SetChunk", result);
  return result;
}

bool KeltoFX_RegisterChangeNotification(KELTOFX h, unsigned reserved, KeltoFXParameterChangeCallback callback, void* userData) {
  // The callback and its user data are traced as pointers, so the trace shows which function and
  // user data were given.
  trace(4, "KeltoFX_RegisterChangeNotification(%p, %u, %p, %p)", h, reserved, fnPointer(callback), userData);
  const bool result = h != nullptr && shell(h)->RegisterChangeNotification(reserved, callback, userData);
  traceResult("KeltoFX_RegisterChangeNotification", result);
  return result;
}

bool KeltoFX_RegisterChangeNotification_Array(KELTOFX h, KeltoFXParametersArrayChangeCallback callback, void* userData) {
  trace(4, "KeltoFX_RegisterChangeNotification_Array(%p, %p, %p)", h, fnPointer(callback), userData);
  const bool result = h != nullptr && shell(h)->RegisterChangeNotification_Array(callback, userData);
  traceResult("KeltoFX_RegisterChangeNotification_Array", result);
  return result;
}

bool KeltoFX_IsConnectionActive(KELTOFX h) {
  trace(4, "KeltoFX_IsConnectionActive(%p)", h);
  // The answer comes from the shell object's IsConnected, called only for a non-null handle.
  const bool result = h != nullptr && shell(h)->IsConnected();
  traceResult("KeltoFX_IsConnectionActive", result);
  return result;
}

bool KeltoFX_VendorSpecific(KELTOFX h, unsigned a, unsigned b, void* data, unsigned c) {
  trace(4, "KeltoFX_VendorSpecific(%p, {%u, %u}, %p, {%u})", h, a, b, data, c);
  const bool result = h != nullptr && shell(h)->VendorSpecific(a, b, data, c);
  traceResult("KeltoFX_VendorSpecific", result);
  return result;
}

bool KeltoFX_SetProperty(KELTOFX h, unsigned id, const void* data, unsigned size) {
  trace(4, "KeltoFX_SetProperty(%p, %u, *, %u)", h, id, size);
  const bool result = h != nullptr && shell(h)->SetProperty(id, data, size);
  traceResult("KeltoFX_SetProperty", result);
  return result;
}

bool KeltoFX_SetBypassMode(KELTOFX h, bool bypass) {
  trace(4, "KeltoFX_SetBypassMode(%p, %d)", h, bypass ? 1 : 0);
  const bool result = h != nullptr && shell(h)->SetBypassMode(bypass);
  traceResult("KeltoFX_SetBypassMode", result);
  return result;
}

bool KeltoFX_SetDoubleBufferingMode(KELTOFX h, int mode, int value) {
  trace(4, "KeltoFX_SetDoubleBufferingMode(%p, %d, %d)", h, mode, value);
  const bool result = h != nullptr && shell(h)->SetDoubleBufferingMode(mode, value);
  traceResult("KeltoFX_SetDoubleBufferingMode", result);
  return result;
}

bool KeltoFX_Preset_SetActive(KELTOFX h, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_SetActive(%p, %d, %d)", h, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_SetActive(outputMode, soundMode);
  traceResult("KeltoFX_Preset_SetActive", result);
  return result;
}

bool KeltoFX_Preset_SetParameter(KELTOFX h, unsigned id, double value, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_SetParameter(%p, %u, %g, %d, %d)", h, id, value, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_SetParameter(id, value, outputMode, soundMode);
  traceResult("KeltoFX_Preset_SetParameter", result);
  return result;
}

bool KeltoFX_Preset_RegisterFile(KELTOFX h, const char* path, const char* tag, unsigned flags) {
  trace(4, "KeltoFX_Preset_RegisterFile(%p, \"%s\", \"%s\", %u)", h, text(path), text(tag), flags);
  // Files are registered through the same shell operation as KeltoFX_Preset_SaveDefault. That
  // export passes an empty tag and zero flags, while this one passes the caller's tag and flags.
  const bool result = h != nullptr && shell(h)->Preset_SaveDefault(path, tag, flags);
  traceResult("KeltoFX_Preset_RegisterFile", result);
  return result;
}

bool KeltoFX_Preset_SaveDefault(KELTOFX h, const char* path) {
  trace(4, "KeltoFX_Preset_SaveDefault(%p, \"%s\")", h, text(path));
  const bool result = h != nullptr && shell(h)->Preset_SaveDefault(path, "", 0u);
  traceResult("KeltoFX_Preset_SaveDefault", result);
  return result;
}

bool KeltoFX_Preset_RegisterMem(KELTOFX h, const void* data, unsigned size, const char* tag, unsigned flags) {
  trace(4, "KeltoFX_Preset_RegisterMem(%p, *[], %u, \"%s\", %u)", h, size, text(tag), flags);
  // The memory variant shares one shell operation with KeltoFX_Preset_SaveDefault2, which passes
  // an empty tag and zero flags in the same way.
  const bool result = h != nullptr && shell(h)->Preset_SaveDefault(data, size, tag, flags);
  traceResult("KeltoFX_Preset_RegisterMem", result);
  return result;
}

bool KeltoFX_Preset_SaveDefault2(KELTOFX h, const void* data, unsigned size) {
  trace(4, "KeltoFX_Preset_SaveDefault2(%p, *[], %u)", h, size);
  const bool result = h != nullptr && shell(h)->Preset_SaveDefault(data, size, "", 0u);
  traceResult("KeltoFX_Preset_SaveDefault2", result);
  return result;
}

bool KeltoFX_Preset_RevertToDefault(KELTOFX h, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_RevertToDefault(%p, %d, %d)", h, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_RevertToDefault(outputMode, soundMode);
  traceResult("KeltoFX_Preset_RevertToDefault", result);
  return result;
}

bool KeltoFX_Preset_RegisterChangeNotification(KELTOFX h, KeltoFXPresetChangeCallback callback, void* userData) {
  trace(4, "KeltoFX_Preset_RegisterChangeNotification(%p, %p, %p)", h, fnPointer(callback), userData);
  const bool result = h != nullptr && shell(h)->Preset_RegisterChangeNotification(callback, userData);
  traceResult("KeltoFX_Preset_RegisterChangeNotification", result);
  return result;
}

bool KeltoFX_Preset_SetType(KELTOFX h, int outputMode, int soundMode, unsigned tags) {
  trace(4, "KeltoFX_Preset_SetType(%p, %d, %d, 0x%08x)", h, outputMode, soundMode, tags);
  const bool result = h != nullptr && shell(h)->Preset_SetType(outputMode, soundMode, tags);
  traceResult("KeltoFX_Preset_SetType", result);
  return result;
}

bool KeltoFX_Preset_SetProperty(KELTOFX h, unsigned id, const void* data, unsigned size, int outputMode, int soundMode) {
  trace(4, "KeltoFX_Preset_SetProperty(%p, %u, *, %u, %d, %d)", h, id, size, outputMode, soundMode);
  const bool result = h != nullptr && shell(h)->Preset_SetProperty(id, data, size, outputMode, soundMode);
  traceResult("KeltoFX_Preset_SetProperty", result);
  return result;
}

bool KeltoFX_Preset_SetSoundMode(KELTOFX h, int soundMode, int outputMode) {
  trace(4, "KeltoFX_Preset_SetSoundMode(%p, %d, %d)", h, soundMode, outputMode);
  const bool result = h != nullptr && shell(h)->Preset_SetSoundMode(soundMode, outputMode);
  // The result is written directly, with placeholders for every argument, rather than through
  // traceResult.
  trace(7, "KeltoFX_Preset_SetSoundMode(_, _, _)=%d", result);
  return result;
}

bool KeltoFX_SetRuntimeData_Value(KELTOFX h, unsigned id, int value) {
  trace(4, "KeltoFX_SetRuntimeData_Value(%p, %u, %d)", h, id, value);
  const bool result = h != nullptr && shell(h)->SetRuntimeData_Value(id, value);
  traceResult("KeltoFX_SetRuntimeData_Value", result);
  return result;
}

bool KeltoFX_SetRuntimeData_Text(KELTOFX h, unsigned id, const char* text) {
  // A missing text is traced as NULL, but the null pointer itself is still passed on to the shell
  // object.
  trace(4, "KeltoFX_SetRuntimeData_Text(%p, %u, \"%s\")", h, id, textOrNull(text));
  const bool result = h != nullptr && shell(h)->SetRuntimeData_Text(id, text);
  trace(7, "KeltoFX_SetRuntimeData_Text(_, _, _, _)=%d", result);
  return result;
}

bool KeltoFX_Preset_SetTypeEx(KELTOFX h, int outputMode, int soundMode, unsigned enable, unsigned disable) {
  // enable and disable are traced as eight hex digits, the same form used for tags elsewhere in
  // this file.
  trace(4, "KeltoFX_Preset_SetTypeEx(%p, %d, %d, 0x%08x, 0x%08x)", h, outputMode, soundMode, enable, disable);
  const bool result = h != nullptr && shell(h)->Preset_SetTypeEx(outputMode, soundMode, enable, disable);
  trace(7, "KeltoFX_Preset_SetTypeEx(_, _, _, _, _)=%d", result);
  return result;
}

}  // extern "C"
