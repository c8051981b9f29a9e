// The shell object: construction, life cycle, active parameters, chunks,
// properties, bypass and smoothing, change callbacks and runtime data.
#include "KeltoFXImpl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ChainedShell.h"
#include "RegistryWrapper.h"
#include "UserDefaultsUtils.h"
#include "algsys.h"

namespace {

// Source label handed to every ALGSYS_DoTrace call in this file.
constexpr const char* kTraceSource = "Platform/MacOS/QuorAudioShell/ControlQuorAudioAPO_mac";
// Root under which every key of this object is bound: the general key in the constructor and the
// active key in Initialize.
constexpr const char* kRoot = "HKLM";

// Value names in the active key. The first two are the active pair that reReadActivePair reads
// back. The other two form the bypass record that lets a later process undo a bypass whose owner
// ended without releasing it.
constexpr const char* kActiveOutputMode = "ActiveOutputMode";
constexpr const char* kActiveSoundMode = "ActiveSoundMode";
constexpr const char* kBypassSavedValue = "BypassSavedValue";
constexpr const char* kBypassOwnerPid = "BypassOwnerPID";

// Per-stream-type settings: the general key, the default-presets path the object starts with, the
// source handed to the parameter map, and the base text of the connection name.
struct StreamRow {
  int streamType;
  const char* generalPath;
  const char* defaultPresetsPath;
  int catalogueSource;
  const char* connectionBase;
};

// Only the stream types this system creates have rows.
constexpr StreamRow kStreamRows[] = {
    {15, "SOFTWARE\\Kelto Audio\\QuorAudio_C\\General", "SOFTWARE\\Kelto Audio\\QuorAudio_C\\Presets\\Default", 0,
     "KAQACAPO"},
    {0, "SOFTWARE\\Kelto Audio\\QuorAudio\\General", "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default", 0,
     "KAQAAPO"},
    {11, "SOFTWARE\\Kelto Audio\\QuorAudio\\General", "SOFTWARE\\Kelto Audio\\QuorAudio\\Presets\\Default", 0,
     "KAQAAPO"},
};

// Linear search of kStreamRows. A stream type without a row gives nullptr, and the callers then
// keep empty paths and an empty connection base.
const StreamRow* rowOf(int streamType) {
  for (const StreamRow& row : kStreamRows)
    if (row.streamType == streamType) return &row;
  return nullptr;
}

// Truncates to kPathSize characters and pads with NULs to exactly kPathSize, so data() can serve
// as a writable kPathSize buffer. For example, "abc" becomes abc plus 252 NULs, and untilNul turns
// it back into "abc".
std::string padded(const std::string& text) {
  std::string out = text.substr(0, CKeltoFXImpl::kPathSize);
  out.resize(CKeltoFXImpl::kPathSize, '\0');
  return out;
}

// Appends the decimal id to the prefix, e.g. ("Property", 7) gives "Property7".
std::string valueName(const char* prefix, unsigned id) { return prefix + std::to_string(id); }

// kill with signal 0 sends nothing and only checks the pid. Only ESRCH counts as gone, so a
// process that exists but refuses the signal (EPERM) keeps its record.
bool processGone(unsigned pid) {
  // Zero and values beyond a positive pid_t count as gone without calling kill; kill with 0 would
  // address the caller's own process group.
  if (pid == 0 || pid > static_cast<unsigned>(INT32_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// Bit 2 takes precedence over bit 4: flags 6 give 0x200, flags 4 give 0x100, and flags with
// neither bit give 0.
extern "C" unsigned GetRegistryFlagFromMode(unsigned flags) {
  if (flags & 2u) return 0x200;
  if (flags & 4u) return 0x100;
  return 0;
}

// Takes the general path, the starting default-presets path and the parameter source from the
// stream type's row, then binds the general key. A stream type without a row leaves the general
// key unbound.
CKeltoFXImpl::CKeltoFXImpl(int streamType, unsigned flags) : m_streamType(streamType), m_flags(flags) {
  if (const StreamRow* row = rowOf(streamType)) {
    m_strGeneralPath = row->generalPath;
    m_strDefaultPresetsPath = row->defaultPresetsPath;
    m_paramMap.SetParamSource(row->catalogueSource);
  }
  if (!m_strGeneralPath.empty()) m_regGeneral.SetRegistryKey(kRoot, m_strGeneralPath.c_str(), 0, registryFlag());
}

CKeltoFXImpl::~CKeltoFXImpl() {
  // An object destroyed with its bypass engaged gives the user's value back
  // to the store; nobody is left to post it.
  if (m_bBypass) {
    m_bBypass = false;
    // Writes the store directly, so no notification goes to other processes and the access check
    // of SetParameter is skipped.
    m_regActive.SetParameter(kBypassParameter, m_dBypassSavedValue);
    dropBypassRecord();
  }
  // Frees the cached user keys.
  ClearPresets();
}

// c_str stops at the first embedded NUL, so a padded member yields only its text.
std::string CKeltoFXImpl::untilNul(const std::string& text) { return std::string(text.c_str()); }

// Splits the stream name and derives the connection name and registry paths, then binds the active
// key and reads the active pair. It then opens runtime data, connects, and finally undoes any
// bypass left by an ended process. The result is the connection result only.
bool CKeltoFXImpl::Initialize(const char* streamName, unsigned flags, const char* module) {
  m_strStreamName = streamName ? streamName : "";
  m_strModule = module ? module : "";
  // For example, "Out;2" keeps "Out" as the stream name and "2" as the suffix. Without a ';', the
  // suffix keeps whatever an earlier call left.
  const std::size_t semicolon = m_strStreamName.find(';');
  if (semicolon != std::string::npos) {
    m_strStreamSuffix = m_strStreamName.substr(semicolon + 1);
    m_strStreamName.resize(semicolon);
  }
  m_flags = flags;

  const StreamRow* row = rowOf(m_streamType);
  // The base is taken before the type may change below; rows 0 and 11 carry the same base.
  const std::string base = row ? row->connectionBase : "";
  // A type-0 stream whose module passes ProbeShellLibrary is handled as type 11 from here on. This
  // changes the connection string and the registry paths computed below.
  if (m_streamType == 0 && !m_strModule.empty() && CKeltoFX::ProbeShellLibrary(m_strModule.c_str())) m_streamType = 11;

  // Base B with suffix 2 gives "B;2". With no suffix, the text ends in ';'.
  const std::string text = base + ";" + m_strStreamSuffix;
  // The connection name is reset to a NUL buffer that GetIPCConnectionString fills. The stream
  // index it returns selects the registry paths below.
  m_strConnectionName = padded("");
  unsigned streamIndex = 0;
  GetIPCConnectionString(m_streamType, text.c_str(), m_strConnectionName.data(), static_cast<int>(kPathSize),
                         &streamIndex);

  // Types 1, 3 and 10 use the general key as their active key. Every other type gets active,
  // user-preset and default-preset paths for its stream index, and these replace the row's
  // default-presets path.
  if (m_streamType != 1 && m_streamType != 3 && m_streamType != 10) {
    m_strActivePath = padded("");
    m_strUserPresetsPath = padded("");
    m_strDefaultPresetsPath = padded("");
    GetRegistryPath_Active(m_streamType, streamIndex, m_strActivePath.data(), static_cast<int>(kPathSize));
    GetRegistryPath_UserPresets(m_streamType, streamIndex, m_strUserPresetsPath.data(), static_cast<int>(kPathSize));
    GetRegistryPath_DefaultPresets(m_streamType, streamIndex, m_strDefaultPresetsPath.data(),
                                   static_cast<int>(kPathSize));
    const std::string userPresets = untilNul(m_strUserPresetsPath);
    // The format takes output mode, sound mode and one unsigned. An empty user-presets path leaves
    // the format empty.
    m_strUserModePathFormat = userPresets.empty() ? std::string() : userPresets + "\\Mode %d,%d,%u";
  } else {
    // Padded so that untilNul below reads it the same way as the computed paths.
    m_strActivePath = padded(m_strGeneralPath);
  }

  // A second Initialize rebinds the active key.
  m_regActive.Clear();
  m_regActive.SetRegistryKey(kRoot, untilNul(m_strActivePath).c_str(), 1, registryFlag());
  // Re-read so that a rebind shows the new key's modes; values absent from the store leave the
  // members as they were.
  reReadActivePair();

  // Runtime data is opened only once, so later Initialize calls keep the first connection name for
  // it.
  if (!m_runtimeData.IsConnected()) m_runtimeData.Initialize(untilNul(m_strConnectionName).c_str(), 0);

  // Recovery runs after Connect and regardless of its result. The restored value goes through
  // SetParameter, which stores it and announces it when access is allowed and the connection
  // succeeds.
  const bool connected = Connect();
  recoverAbandonedBypass();
  return connected;
}

// Reinstalls both trampolines with this object as user data even when the connection fails.
// SetParameter and SetChunk call this before each write reaches other processes.
bool CKeltoFXImpl::Connect() {
  const bool result = m_ipc.Connect(untilNul(m_strConnectionName).c_str(), false, false);
  m_ipc.m_pParameterCallback = &CKeltoFXImpl::parameterChangedCallBack;
  m_ipc.m_pParameterUserData = this;
  m_ipc.m_pPresetCallback = &CKeltoFXImpl::presetChangedCallBack;
  m_ipc.m_pPresetUserData = this;
  return result;
}

bool CKeltoFXImpl::Uninitialize() {
  // The bypass is released first, so the user's value is written back and announced while the
  // connection still exists.
  if (m_bBypass) SetBypassMode(false);
  ClearPresets();
  return m_ipc.Clean();
}

void CKeltoFXImpl::ClearPresets() { m_userPresets.clear(); }

// Each mode is read separately. A missing value keeps that member's previous value, so the pair
// can mix stored and cached modes.
void CKeltoFXImpl::reReadActivePair() {
  unsigned value = 0;
  if (m_regActive.ReadReg(kActiveOutputMode, value)) m_activeOutputMode = static_cast<int>(value);
  if (m_regActive.ReadReg(kActiveSoundMode, value)) m_activeSoundMode = static_cast<int>(value);
}

void CKeltoFXImpl::UpdateCurrentMode() { reReadActivePair(); }

// ---- parameters ----------------------------------------------------------------

bool CKeltoFXImpl::SetParameter(unsigned id, double value) {
  // While bypassed, writes to the bypass parameter only update the saved value (the member and the
  // store record). The active key keeps 1.0 and nothing is announced.
  if (m_bBypass && id == kBypassParameter) {
    keepBypassSavedValue(value);
    return true;
  }
  if (!m_ipc.IsAccessAllowed()) return false;
  // The store is written before Connect, so a failed connection leaves the new value stored but
  // unannounced, and the result is false.
  m_regActive.SetParameter(id, value);
  if (!Connect()) return false;
  return m_ipc.Send(static_cast<int>(id), value);
}

// While bypassed, the bypass parameter reads the saved value instead of the 1.0 held in the active
// key.
bool CKeltoFXImpl::GetParameter(unsigned id, double* value) {
  if (value == nullptr) return false;
  if (m_bBypass && id == kBypassParameter) {
    *value = m_dBypassSavedValue;
    return true;
  }
  return m_regActive.GetParameter(id, value);
}

bool CKeltoFXImpl::GetParametersArray(const unsigned* ids, double* values, unsigned count) {
  // A zero count succeeds even with null arrays.
  if (count == 0) return true;
  if (ids == nullptr || values == nullptr) return false;
  // Each id goes through GetParameter, so bypass redirection applies. A failing id makes the
  // result false, but the remaining ids are still read.
  bool all = true;
  for (unsigned i = 0; i < count; ++i)
    if (!GetParameter(ids[i], &values[i])) all = false;
  return all;
}

bool CKeltoFXImpl::SetParametersArray(const unsigned* ids, const double* values, unsigned count) {
  // Unlike SetParameter, this stores every value and then sends them as one array without calling
  // Connect first. The bypass parameter goes to the saved value while bypassed.
  if (!m_ipc.IsAccessAllowed()) return false;
  if (count != 0 && (ids == nullptr || values == nullptr)) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (m_bBypass && ids[i] == kBypassParameter)
      keepBypassSavedValue(values[i]);
    else
      m_regActive.SetParameter(ids[i], values[i]);
  }
  return m_ipc.SendParametersArray(ids, values, count);
}

bool CKeltoFXImpl::SetChunk(unsigned id, const void* data, unsigned long size) {
  if (!m_ipc.IsAccessAllowed()) return false;
  if (data == nullptr && size != 0) return false;
  // The result is whether the chunk was stored; no notification carries chunks.
  const bool stored = m_regActive.SetChunk(id, data, size);
  // Connect's result is ignored; the call only refreshes the connection and the trampolines.
  Connect();
  return stored;
}

bool CKeltoFXImpl::GetChunk(unsigned id, void* buffer, unsigned long* size) {
  return m_regActive.GetChunk(id, buffer, size);
}

bool CKeltoFXImpl::SetProperty(unsigned id, const void* data, unsigned size) {
  if (data == nullptr && size != 0) return false;
  // Properties are raw bytes stored under "Property<id>" in the active key; nothing is announced.
  return m_regActive.WriteReg(valueName("Property", id).c_str(), data, size);
}

bool CKeltoFXImpl::GetProperty(unsigned id, void* buffer, unsigned size, unsigned long* returned) {
  if (buffer == nullptr) return false;
  // size is the buffer capacity in bytes. On success, returned (when given) receives the length
  // ReadReg reports.
  unsigned length = size;
  if (!m_regActive.ReadReg(valueName("Property", id).c_str(), buffer, length)) return false;
  if (returned) *returned = length;
  return true;
}

// ---- notifications and state ---------------------------------------------------

bool CKeltoFXImpl::RegisterChangeNotification(unsigned, KeltoFXParameterChangeCallback callback, void* userData) {
  // A later registration replaces the earlier callback, and the reserved argument is ignored. The
  // result is whether automatic reading of announcements started.
  m_pParameterChangeCallback = callback;
  m_pParameterChangeUserData = userData;
  return m_ipc.StartAutoRead();
}

bool CKeltoFXImpl::IsConnected() { return m_ipc.IsConnected(); }

// Installed by Connect with the object as user data; forwards an announced change to the
// registered callback, if any.
void* CKeltoFXImpl::parameterChangedCallBack(unsigned id, double value, void* shell) {
  std::printf("Parameter Changed CallBack!\n");
  std::fflush(stdout);
  auto* self = static_cast<CKeltoFXImpl*>(shell);
  if (self && self->m_pParameterChangeCallback)
    self->m_pParameterChangeCallback(id, value, self->m_pParameterChangeUserData);
  return nullptr;
}

void* CKeltoFXImpl::presetChangedCallBack(void* shell) {
  std::printf("Preset Changed Callback!\n");
  std::fflush(stdout);
  auto* self = static_cast<CKeltoFXImpl*>(shell);
  // The active pair is re-read before the callback, so it receives the modes now in the store.
  // Without a registered callback, the pair is not re-read.
  if (self && self->m_pPresetChangeCallback) {
    self->reReadActivePair();
    self->m_pPresetChangeCallback(self->m_activeOutputMode, self->m_activeSoundMode, self->m_pPresetChangeUserData);
  }
  return nullptr;
}

// The same forwarding as the trampoline, for a caller holding the object itself; the result is
// always 0.
int CKeltoFXImpl::OnParameterChanged(int id, double value) {
  if (m_pParameterChangeCallback)
    m_pParameterChangeCallback(static_cast<unsigned>(id), value, m_pParameterChangeUserData);
  return 0;
}

int CKeltoFXImpl::OnPresetChanged() {
  if (m_pPresetChangeCallback) {
    reReadActivePair();
    m_pPresetChangeCallback(m_activeOutputMode, m_activeSoundMode, m_pPresetChangeUserData);
  }
  return 0;
}

void CKeltoFXImpl::ReadAPOFeatures() { ALGSYS_DoTrace(kTraceSource, __LINE__, 6, nullptr, "Reading Features"); }

// ---- bypass and smoothing ------------------------------------------------------

bool CKeltoFXImpl::SetBypassMode(bool bypass) {
  // Engaging saves and records the current bypass value, then writes and announces 1.0 while
  // m_bBypass is still false, so SetParameter does not divert the 1.0 into the saved value.
  if (bypass && !m_bBypass) {
    GetParameter(kBypassParameter, &m_dBypassSavedValue);
    recordBypass();
    SetParameter(kBypassParameter, 1.0);
    m_bBypass = true;
  } else if (!bypass && m_bBypass) {
    // The flag is cleared first for the same reason, so the saved value reaches the store and the
    // other processes. The record is dropped only after that write.
    m_bBypass = false;
    SetParameter(kBypassParameter, m_dBypassSavedValue);
    dropBypassRecord();
  }
  // True even when the reads or writes failed; a call with the current state does nothing.
  return true;
}

// Keeps the store record in step, so a recovering process restores the latest value set while
// bypassed.
void CKeltoFXImpl::keepBypassSavedValue(double value) {
  m_dBypassSavedValue = value;
  m_regActive.WriteReg(kBypassSavedValue, value);
}

void CKeltoFXImpl::recordBypass() {
  // The saved value goes in before the pid; recovery looks at the saved value only once a pid is
  // present.
  m_regActive.WriteReg(kBypassSavedValue, m_dBypassSavedValue);
  m_regActive.WriteReg(kBypassOwnerPid, static_cast<unsigned>(::getpid()));
}

void CKeltoFXImpl::dropBypassRecord() {
  DeleteRegValueByKey(m_regActive.m_hKeyObject, kBypassOwnerPid);
  DeleteRegValueByKey(m_regActive.m_hKeyObject, kBypassSavedValue);
}

// With no pid recorded there is nothing to recover, and a live owner, this process included, keeps
// its record. Otherwise the saved value is restored only if the bypass parameter is unreadable or
// still 1.0, so a later change survives. The record is dropped in every case.
void CKeltoFXImpl::recoverAbandonedBypass() {
  unsigned owner = 0;
  if (!m_regActive.ReadReg(kBypassOwnerPid, owner)) return;
  if (!processGone(owner)) return;
  double saved = 0.0;
  double current = 0.0;
  if (m_regActive.ReadReg(kBypassSavedValue, saved) &&
      (!m_regActive.GetParameter(kBypassParameter, &current) || current == 1.0)) {
    ALGSYS_DoTrace(kTraceSource, __LINE__, 2, nullptr, "Restoring bypass value %g left by process %u", saved, owner);
    SetParameter(kBypassParameter, saved);
  }
  dropBypassRecord();
}

// Mode 0 opens a smoothing bracket: it engages the bypass, pushes a marker and sleeps 40. Any
// other mode closes the latest bracket. The second argument is ignored.
bool CKeltoFXImpl::SetDoubleBufferingMode(int mode, int) {
  if (!m_ipc.IsAccessAllowed()) return false;
  ReadAPOFeatures();
  if (mode == 0) {
    ALGSYS_DoTrace(kTraceSource, __LINE__, 6, nullptr, "Smoothing not DB");
    ALGSYS_DoTrace(kTraceSource, __LINE__, 6, nullptr, "Smoothing BP Begin");
    const bool result = SetBypassMode(true);
    if (result) {
      m_smoothingStack.push(kSmoothBypass);
      ALGSYS_Sleep(40);
    }
    return result;
  }
  // The marker is popped before the mode is checked. A closing mode other than 1 consumes the
  // bracket and returns false without releasing. With two opens, the first close with 1 releases
  // the bypass and the second only pops.
  if (m_smoothingStack.empty()) return false;
  const int marker = m_smoothingStack.top();
  m_smoothingStack.pop();
  if (marker != kSmoothBypass) return false;
  if (mode != 1) return false;
  ALGSYS_DoTrace(kTraceSource, __LINE__, 6, nullptr, "Smoothing BP End");
  const bool result = SetBypassMode(false);
  if (result) ALGSYS_Sleep(30);
  return result;
}

// ---- runtime data ----------------------------------------------------------------

bool CKeltoFXImpl::ConnectAPORuntime() {
  // Each runtime accessor calls this first, so a runtime connection that failed in Initialize is
  // retried under the same name.
  if (m_runtimeData.IsConnected()) return true;
  return m_runtimeData.Initialize(untilNul(m_strConnectionName).c_str(), 0);
}

bool CKeltoFXImpl::SetRuntimeData_Value(unsigned id, int value) {
  if (!ConnectAPORuntime()) return false;
  bool changed = false;
  // The runtime object reports whether the value changed, but only success is returned.
  return m_runtimeData.SetRuntimeData_Value(id, value, &changed);
}

bool CKeltoFXImpl::GetRuntimeData_Value(unsigned id, int* value) {
  if (!ConnectAPORuntime()) return false;
  return m_runtimeData.GetRuntimeData_Value(id, value);
}

bool CKeltoFXImpl::SetRuntimeData_Text(unsigned id, const char* text) {
  if (!ConnectAPORuntime()) return false;
  bool changed = false;
  return m_runtimeData.SetRuntimeData_Text(id, text, &changed);
}

bool CKeltoFXImpl::GetRuntimeData_Text(unsigned id, char* text, unsigned size) {
  if (!ConnectAPORuntime()) return false;
  return m_runtimeData.GetRuntimeData_Text(id, text, size);
}
