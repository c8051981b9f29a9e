// The shell library's exported C interface: 44 functions named KeltoFX_.
//
// KeltoFX_Initialize creates a shell object for a stream name and answers it
// as an opaque handle (NULL for a stream name the library does not know);
// every other function takes that handle first and forwards to one operation
// of the shell object (KeltoQuorAudioGeneric.h). Every function but
// KeltoFX_Initialize answers 1 for success and 0 for failure, and 0 for a NULL
// handle without touching its out-pointers. Each call is traced at level 4
// and its result at level 7 (ALGSYS_DoTrace).
//
// Stream names: "APORenderC" (any letter case, optionally followed by ';' and
// a suffix) is the headphone render stream; a NULL name is stream type 0.
//
// Programs load libQuorAudioShell.so at run time and bind these names with
// dlsym; the typedefs below give the pointer types.
//
// Thread contract: no function takes a lock of its own; calls on one handle
// are serialised by the caller. A handle must not be used after
// KeltoFX_Uninitialize. Change callbacks run on the main queue of the process
// (dispatch.h), so only while its main loop runs.
#pragma once

#include <cstddef>

#include "KeltoQuorAudioGeneric.h"

typedef void* KELTOFX;

#define KELTOFX_EXPORT __attribute__((visibility("default")))

extern "C" {
KELTOFX_EXPORT KELTOFX KeltoFX_Initialize(const char* streamName, unsigned flags, const char* module);
KELTOFX_EXPORT bool KeltoFX_Uninitialize(KELTOFX h);
KELTOFX_EXPORT bool KeltoFX_SetParameter(KELTOFX h, unsigned id, double value);
KELTOFX_EXPORT bool KeltoFX_GetParameter(KELTOFX h, unsigned id, double* value);
KELTOFX_EXPORT bool KeltoFX_SetParametersArray(KELTOFX h, const unsigned* ids, const double* values, unsigned count);
KELTOFX_EXPORT bool KeltoFX_GetParametersArray(KELTOFX h, const unsigned* ids, double* values, unsigned count);
KELTOFX_EXPORT bool KeltoFX_SetChunk(KELTOFX h, unsigned id, const void* data, unsigned long size);
KELTOFX_EXPORT bool KeltoFX_GetChunk(KELTOFX h, unsigned id, void* buffer, unsigned long* size);
KELTOFX_EXPORT bool KeltoFX_RegisterChangeNotification(KELTOFX h, unsigned reserved,
                                                       KeltoFXParameterChangeCallback callback, void* userData);
KELTOFX_EXPORT bool KeltoFX_RegisterChangeNotification_Array(KELTOFX h, KeltoFXParametersArrayChangeCallback callback,
                                                             void* userData);
KELTOFX_EXPORT bool KeltoFX_IsConnectionActive(KELTOFX h);
KELTOFX_EXPORT bool KeltoFX_VendorSpecific(KELTOFX h, unsigned a, unsigned b, void* data, unsigned c);
KELTOFX_EXPORT bool KeltoFX_SetProperty(KELTOFX h, unsigned id, const void* data, unsigned size);
KELTOFX_EXPORT bool KeltoFX_GetProperty(KELTOFX h, unsigned id, void* buffer, unsigned size, unsigned long* returned);
KELTOFX_EXPORT bool KeltoFX_SetBypassMode(KELTOFX h, bool bypass);
KELTOFX_EXPORT bool KeltoFX_SetDoubleBufferingMode(KELTOFX h, int mode, int value);
KELTOFX_EXPORT bool KeltoFX_Preset_SetActive(KELTOFX h, int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetActive(KELTOFX h, int* outputMode, int* soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_SetParameter(KELTOFX h, unsigned id, double value, int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetParameter(KELTOFX h, unsigned id, double* value, int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetDefaultParameter(KELTOFX h, unsigned id, double* value, int outputMode,
                                                       int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_RegisterFile(KELTOFX h, const char* path, const char* tag, unsigned flags);
KELTOFX_EXPORT bool KeltoFX_Preset_SaveDefault(KELTOFX h, const char* path);
KELTOFX_EXPORT bool KeltoFX_Preset_RegisterMem(KELTOFX h, const void* data, unsigned size, const char* tag,
                                               unsigned flags);
KELTOFX_EXPORT bool KeltoFX_Preset_SaveDefault2(KELTOFX h, const void* data, unsigned size);
KELTOFX_EXPORT bool KeltoFX_Preset_RevertToDefault(KELTOFX h, int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_RegisterChangeNotification(KELTOFX h, KeltoFXPresetChangeCallback callback,
                                                              void* userData);
KELTOFX_EXPORT bool KeltoFX_Preset_SetType(KELTOFX h, int outputMode, int soundMode, unsigned tags);
KELTOFX_EXPORT bool KeltoFX_Preset_GetType(KELTOFX h, int outputMode, int soundMode, unsigned* tags);
KELTOFX_EXPORT bool KeltoFX_Preset_GetDefaultType(KELTOFX h, int outputMode, int soundMode, unsigned* tags);
KELTOFX_EXPORT bool KeltoFX_Preset_GetName(KELTOFX h, char* name, int size, int outputMode, int soundMode,
                                           unsigned tags);
KELTOFX_EXPORT bool KeltoFX_Preset_SetProperty(KELTOFX h, unsigned id, const void* data, unsigned size,
                                               int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetProperty(KELTOFX h, unsigned id, void* buffer, unsigned size,
                                               unsigned long* returned, int outputMode, int soundMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetCount(KELTOFX h, int* outputModeCount, int* soundModeCount);
KELTOFX_EXPORT bool KeltoFX_Preset_GetNameW(KELTOFX h, wchar_t* name, int size, int outputMode, int soundMode,
                                            unsigned tags);
KELTOFX_EXPORT bool KeltoFX_Preset_GetOutputName(KELTOFX h, char* name, int size, int outputMode);
KELTOFX_EXPORT bool KeltoFX_Preset_GetSoundMode(KELTOFX h, int* soundMode, int outputMode);
KELTOFX_EXPORT bool KeltoFX_Preset_SetSoundMode(KELTOFX h, int soundMode, int outputMode);
KELTOFX_EXPORT bool KeltoFX_SetRuntimeData_Value(KELTOFX h, unsigned id, int value);
KELTOFX_EXPORT bool KeltoFX_GetRuntimeData_Value(KELTOFX h, unsigned id, int* value);
KELTOFX_EXPORT bool KeltoFX_SetRuntimeData_Text(KELTOFX h, unsigned id, const char* text);
KELTOFX_EXPORT bool KeltoFX_GetRuntimeData_Text(KELTOFX h, unsigned id, char* text, unsigned size);
KELTOFX_EXPORT bool KeltoFX_Preset_SetTypeEx(KELTOFX h, int outputMode, int soundMode, unsigned enable,
                                             unsigned disable);
KELTOFX_EXPORT bool KeltoFX_Preset_GetFlags(KELTOFX h, int outputMode, int soundMode, unsigned* flags);
}

// Registration flag of KeltoFX_Preset_RegisterFile/RegisterMem: re-apply the
// loaded default presets and register nothing.
inline constexpr unsigned PRESET_REGISTER_REAPPLY = 1;
