// The shell object: what a KELTOFX handle points at. One per stream and per
// process; every process has its own objects over the one shared store.
//
// It keeps the active parameters of its stream (doubles by id, "Param<id>")
// in the active key of the emulated registry, announces each change to the
// other processes under its connection name N ("KAQACAPO" for "APORenderC"),
// and hands the changes other processes announce to the callbacks its user
// registered. Presets: every (output mode, sound mode) pair has a base default
// preset and sub-presets (from the registered preset files), a user key with
// the user's values and the pair's tag mask ("Type"); whenever a pair becomes
// active, or the active pair's mask changes, its effective values are rebuilt
// from them (sub-preset in force, else the user's value, else the base preset's),
// writes only what changed and posts it as one "SetParametersArray", then
// "PresetChanged".
//
// Bypass: while engaged, parameter 1 reads and writes a saved value kept in
// this object and the active key holds 1.0. The saved value is also recorded
// in the active key ("BypassSavedValue", with the engaging process's id in
// "BypassOwnerPID") so that it is not lost when the engaging process ends
// without releasing: Uninitialize releases an engaged bypass, and any shell
// object that initialises while the recorded owner process no longer exists
// writes the saved value back (when parameter 1 still holds the bypass value)
// and removes the record.
//
// Thread contract: no lock of its own; one thread at a time per object (the
// catalogue walk and the user-key cache are not guarded). The change
// trampolines run on the main queue of the receiving process and read and
// write the active pair members without a lock. Never used from an audio
// thread (every call touches the store).
#pragma once

#include <map>
#include <memory>
#include <stack>
#include <string>

#include "APORuntimeData.h"
#include "InterProcessComm.h"
#include "KeltoQuorAudioGeneric.h"
#include "ParamMap.h"
#include "QuorAudioRegistryPreset.h"
#include "presets.h"

enum ESmoothMode : int {
  kSmoothNone = 0,
  kSmoothBypass = 2,  // a smoothing bracket that engaged the bypass
};

extern "C" {
// The registry flag handed with every key a shell object binds.
unsigned GetRegistryFlagFromMode(unsigned flags);
}

class CKeltoFXImpl : public CKeltoQuorAudioGeneric {
 public:
  static constexpr unsigned kBypassParameter = 1;  // QAAP_BYPASS_ALL
  static constexpr unsigned kChunkCopySize = 2048;
  static constexpr std::size_t kMaxTagLength = 242;  // "DefaultPreset" + tag in 255 characters
  // Real preset files are a few hundred kilobytes with a few dozen output and
  // sound mode pairs; registration refuses files far beyond either.
  static constexpr std::size_t kMaxPresetFileBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxRegisteredPairs = 1024;
  static constexpr std::size_t kPathSize = 255;

  CKeltoFXImpl(int streamType, unsigned flags);
  ~CKeltoFXImpl() override;
  CKeltoFXImpl(const CKeltoFXImpl&) = delete;
  CKeltoFXImpl& operator=(const CKeltoFXImpl&) = delete;

  // Life cycle and parameters.
  bool Initialize(const char* streamName, unsigned flags, const char* module) override;
  bool Uninitialize() override;
  bool SetParameter(unsigned id, double value) override;
  bool GetParameter(unsigned id, double* value) override;
  bool GetParametersArray(const unsigned* ids, double* values, unsigned count) override;
  bool SetParametersArray(const unsigned* ids, const double* values, unsigned count) override;
  bool SetChunk(unsigned id, const void* data, unsigned long size) override;
  bool GetChunk(unsigned id, void* buffer, unsigned long* size) override;
  bool RegisterChangeNotification(unsigned reserved, KeltoFXParameterChangeCallback callback,
                                  void* userData) override;
  bool IsConnected() override;
  bool SetProperty(unsigned id, const void* data, unsigned size) override;
  bool GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned) override;
  bool SetBypassMode(bool bypass) override;
  bool SetDoubleBufferingMode(int mode, int value) override;

  // Active preset, types and preset parameters.
  bool Preset_SetActive(int outputMode, int soundMode) override;
  bool Preset_GetActive(int* outputMode, int* soundMode) override;
  bool Preset_SetParameter(unsigned id, double value, int outputMode, int soundMode) override;
  bool Preset_GetParameter(unsigned id, double* value, int outputMode, int soundMode) override;
  bool Preset_RegisterChangeNotification(KeltoFXPresetChangeCallback callback, void* userData) override;
  bool RegisterChangeNotification_Array(KeltoFXParametersArrayChangeCallback callback, void* userData) override;
  bool Preset_SetType(int outputMode, int soundMode, unsigned tags) override;
  bool Preset_GetType(int outputMode, int soundMode, unsigned* tags) override;
  bool Preset_SetTypeEx(int outputMode, int soundMode, unsigned enable, unsigned disable) override;
  bool Preset_GetFlags(int outputMode, int soundMode, unsigned* flags) override;

  // Names, counts and sound modes.
  bool Preset_GetName(void* context, char* name, int size, int outputMode, int soundMode, unsigned tags) override;
  bool Preset_GetNameW(wchar_t* name, int size, int outputMode, int soundMode, unsigned tags) override;
  bool Preset_GetOutputName(char* name, int size, int outputMode) override;
  bool Preset_GetCount(int* outputModeCount, int* soundModeCount) override;
  bool Preset_SetProperty(unsigned id, const void* data, unsigned size, int outputMode, int soundMode) override;
  bool Preset_GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned, int outputMode,
                          int soundMode) override;
  bool Preset_GetSoundMode(int* soundMode, int outputMode) override;
  bool Preset_SetSoundMode(int soundMode, int outputMode) override;

  // Default presets and registration.
  bool Preset_GetDefaultType(int outputMode, int soundMode, unsigned* tags) override;
  bool Preset_GetDefaultParameter(unsigned id, double* value, int outputMode, int soundMode) override;
  bool Preset_SaveDefault(const char* path, const char* tag, unsigned flags) override;
  bool Preset_SaveDefault(const void* data, unsigned size, const char* tag, unsigned flags) override;
  bool Preset_RevertToDefault(int outputMode, int soundMode) override;

  // Runtime data.
  bool SetRuntimeData_Value(unsigned id, int value) override;
  bool GetRuntimeData_Value(unsigned id, int* value) override;
  bool SetRuntimeData_Text(unsigned id, const char* text) override;
  bool GetRuntimeData_Text(unsigned id, char* text, unsigned size) override;

  // After the interface's last operation.
  virtual bool Connect();

  // Drops the cached user keys; Clear does the same.
  void ClearPresets();
  void Clear() { ClearPresets(); }

  // The cached user key of a pair, opened (and created) on first use; NULL for
  // a negative mode, a mode above 65535 or a key that cannot be bound. Owned
  // by the cache.
  CQuorAudioRegistryPreset* GetRegistryPreset_User(int outputMode, int soundMode, signed char create);
  bool CopyRegPresetWithTags(CQuorAudioRegistryPreset* source, CQuorAudioRegistryPreset* destination,
                             CQuorAudioPreset* tagsPreset, signed char skipCompare);
  bool WriteCurrentActive(CQuorAudioPreset* preset, CQuorAudioRegistryPreset* source, signed char skipCompare);
  // Loads the registered default presets when the set holds no parameter and
  // no chunk.
  void ReadDefaultPreset();
  CQuorAudioPreset* GetDefaultPreset(int outputMode, int soundMode, unsigned tags);

  // Members without a caller in the system.
  void UpdateCurrentMode();
  int OnParameterChanged(int id, double value);
  int OnPresetChanged();
  void SetController(int, double) {}
  bool SetParameter_Internal(unsigned id, double value, signed char) { return SetParameter(id, value); }
  bool SetParametersArray_Internal(const unsigned* ids, const double* values, unsigned count, signed char) {
    return SetParametersArray(ids, values, count);
  }
  void ReadAPOFeatures();
  bool ConnectAPORuntime();

  static void* parameterChangedCallBack(unsigned id, double value, void* shell);
  static void* presetChangedCallBack(void* shell);

  // The object's state, in declaration order of the data model.
  CInterProcessComm m_ipc;
  CParamMap m_paramMap;
  CQuorAudioRegistryPreset m_regActive;
  CQuorAudioRegistryPreset m_regGeneral;
  std::string m_strStreamName;
  std::string m_strStreamSuffix;
  std::string m_strModule;
  std::string m_strConnectionName;  // kPathSize characters, NUL-padded
  int m_streamType = 0;
  unsigned m_flags = 0;
  std::string m_strGeneralPath;
  std::string m_strActivePath;          // kPathSize characters, NUL-padded
  std::string m_strDefaultPresetsPath;  // kPathSize characters, NUL-padded
  std::string m_strUserModePathFormat;
  std::string m_strUserPresetsPath;  // kPathSize characters, NUL-padded
  double m_dBypassSavedValue = 0.0;
  bool m_bBypass = false;
  CQuorAudioPresetSet m_presetSet;
  int m_activeOutputMode = 0;
  int m_activeSoundMode = 0;
  KeltoFXPresetChangeCallback m_pPresetChangeCallback = nullptr;
  void* m_pPresetChangeUserData = nullptr;
  KeltoFXParameterChangeCallback m_pParameterChangeCallback = nullptr;
  void* m_pParameterChangeUserData = nullptr;
  KeltoFXParametersArrayChangeCallback m_pParametersArrayCallback = nullptr;
  void* m_pParametersArrayUserData = nullptr;
  std::map<unsigned, std::unique_ptr<CQuorAudioRegistryPreset>> m_userPresets;
  std::stack<int> m_smoothingStack;
  CAPORuntimeData m_runtimeData;

 private:
  unsigned registryFlag() const { return GetRegistryFlagFromMode(m_flags); }
  // Text of a NUL-padded member up to its first NUL.
  static std::string untilNul(const std::string& padded);
  void reReadActivePair();
  void writeActiveSoundModeFor(int outputMode, int soundMode);
  // Bypass record in the active key.
  void keepBypassSavedValue(double value);
  void recordBypass();
  void dropBypassRecord();
  void recoverAbandonedBypass();
  // Default-presets key.
  bool openDefaultPresetsKey(CQuorAudioRegistryPreset& key);
  // After the default set changed, points every cached user key at its pair's
  // base preset in the new set.
  void repointUserPresets();
};
