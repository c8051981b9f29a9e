// The interface every shell object is reached through. The KeltoFX_ exports
// call these operations one to one; an operation a shell does not override
// answers 0 (false). The order of the operations is the interface's slot
// order and must not change.
//
// Thread contract: the interface adds none; each implementation states its own.
// The change callbacks are called on the main queue of the receiving process.
#pragma once

#include <cstddef>

// Change callbacks handed across the interface; the shell does not read what
// they return.
typedef void* (*KeltoFXParameterChangeCallback)(unsigned id, double value, void* userData);
typedef void* (*KeltoFXParametersArrayChangeCallback)(unsigned* ids, double* values, unsigned count, void* userData);
typedef void* (*KeltoFXPresetChangeCallback)(int outputMode, int soundMode, void* userData);

class CKeltoQuorAudioGeneric {
 public:
  virtual ~CKeltoQuorAudioGeneric();

  virtual bool Initialize(const char* /*streamName*/, unsigned /*flags*/, const char* /*module*/) { return false; }
  virtual bool Uninitialize() { return false; }
  virtual bool SetParameter(unsigned /*id*/, double /*value*/) { return false; }
  virtual bool GetParameter(unsigned /*id*/, double* /*value*/) { return false; }
  virtual bool GetParametersArray(const unsigned* /*ids*/, double* /*values*/, unsigned /*count*/) { return false; }
  virtual bool SetParametersArray(const unsigned* /*ids*/, const double* /*values*/, unsigned /*count*/) {
    return false;
  }
  virtual bool SetChunk(unsigned /*id*/, const void* /*data*/, unsigned long /*size*/) { return false; }
  virtual bool GetChunk(unsigned /*id*/, void* /*buffer*/, unsigned long* /*size*/) { return false; }
  virtual bool RegisterChangeNotification(unsigned /*reserved*/, KeltoFXParameterChangeCallback /*callback*/,
                                          void* /*userData*/) {
    return false;
  }
  virtual bool IsConnected() { return false; }
  virtual bool VendorSpecific(unsigned, unsigned, void*, unsigned) { return false; }
  virtual bool SetProperty(unsigned /*id*/, const void* /*data*/, unsigned /*size*/) { return false; }
  virtual bool GetProperty(unsigned /*id*/, void* /*buffer*/, unsigned /*size*/, unsigned long* /*returned*/) {
    return false;
  }
  virtual bool SetBypassMode(bool /*bypass*/) { return false; }
  virtual bool SetDoubleBufferingMode(int /*mode*/, int /*value*/) { return false; }
  virtual bool GetVersion(int*, int*, int*, int*) { return false; }
  virtual bool Preset_SetActive(int /*outputMode*/, int /*soundMode*/) { return false; }
  virtual bool Preset_GetActive(int* /*outputMode*/, int* /*soundMode*/) { return false; }
  virtual bool Preset_SetParameter(unsigned /*id*/, double /*value*/, int /*outputMode*/, int /*soundMode*/) {
    return false;
  }
  virtual bool Preset_GetParameter(unsigned /*id*/, double* /*value*/, int /*outputMode*/, int /*soundMode*/) {
    return false;
  }
  virtual bool Preset_GetDefaultParameter(unsigned /*id*/, double* /*value*/, int /*outputMode*/,
                                          int /*soundMode*/) {
    return false;
  }
  virtual bool Preset_SaveDefault(const char* /*path*/, const char* /*tag*/, unsigned /*flags*/) { return false; }
  virtual bool Preset_SaveDefault(const void* /*data*/, unsigned /*size*/, const char* /*tag*/, unsigned /*flags*/) {
    return false;
  }
  virtual bool Preset_RevertToDefault(int /*outputMode*/, int /*soundMode*/) { return false; }
  virtual bool Preset_RegisterChangeNotification(KeltoFXPresetChangeCallback /*callback*/, void* /*userData*/) {
    return false;
  }
  virtual bool RegisterChangeNotification_Array(KeltoFXParametersArrayChangeCallback /*callback*/,
                                                void* /*userData*/) {
    return false;
  }
  virtual bool Preset_SetType(int /*outputMode*/, int /*soundMode*/, unsigned /*tags*/) { return false; }
  virtual bool Preset_GetType(int /*outputMode*/, int /*soundMode*/, unsigned* /*tags*/) { return false; }
  virtual bool Preset_GetDefaultType(int /*outputMode*/, int /*soundMode*/, unsigned* /*tags*/) { return false; }
  virtual bool Preset_GetName(void* /*context*/, char* /*name*/, int /*size*/, int /*outputMode*/,
                              int /*soundMode*/, unsigned /*tags*/) {
    return false;
  }
  virtual bool Preset_SetProperty(unsigned /*id*/, const void* /*data*/, unsigned /*size*/, int /*outputMode*/,
                                  int /*soundMode*/) {
    return false;
  }
  virtual bool Preset_GetProperty(unsigned /*id*/, void* /*buffer*/, unsigned /*size*/, unsigned long* /*returned*/,
                                  int /*outputMode*/, int /*soundMode*/) {
    return false;
  }
  virtual bool Preset_GetCount(int* /*outputModeCount*/, int* /*soundModeCount*/) { return false; }
  virtual bool Preset_GetNameW(wchar_t* /*name*/, int /*size*/, int /*outputMode*/, int /*soundMode*/,
                               unsigned /*tags*/) {
    return false;
  }
  virtual bool Preset_GetOutputName(char* /*name*/, int /*size*/, int /*outputMode*/) { return false; }
  virtual bool Preset_GetSoundMode(int* /*soundMode*/, int /*outputMode*/) { return false; }
  virtual bool Preset_SetSoundMode(int /*soundMode*/, int /*outputMode*/) { return false; }
  virtual bool SetRuntimeData_Value(unsigned /*id*/, int /*value*/) { return false; }
  virtual bool GetRuntimeData_Value(unsigned /*id*/, int* /*value*/) { return false; }
  virtual bool SetRuntimeData_Text(unsigned /*id*/, const char* /*text*/) { return false; }
  virtual bool GetRuntimeData_Text(unsigned /*id*/, char* /*text*/, unsigned /*size*/) { return false; }
  virtual bool Preset_SetTypeEx(int /*outputMode*/, int /*soundMode*/, unsigned /*enable*/, unsigned /*disable*/) {
    return false;
  }
  virtual bool Preset_GetFlags(int /*outputMode*/, int /*soundMode*/, unsigned* /*flags*/) { return false; }
};
