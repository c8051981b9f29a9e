// Change notifications between the processes that load the shell library.
//
// A change is broadcast as a distributed notification (notify.h) named with
// the connection name N ("KAQACAPO" for the headphone render stream), a dot
// and "SetParameter", "SetParametersArray" or "PresetChanged", posted with the
// object "KeltoIpc". User info:
//   SetParameter        "parameter" (int32), "value" (double), "PID" (int32)
//   SetParametersArray  "PID", "parameters" (array of {"parameter" (uint32),
//                       "value" (double)}), "count" (uint32)
//   PresetChanged       "PID"
// A listening process hands the notifications of other processes with the
// same N to three callbacks on its main queue (so only while its main loop
// runs); its own notifications are dropped by process id. A notification
// with a missing or wrongly typed field is dropped whole. A SetParametersArray
// whose count matches its entries reaches the array callback and then the
// preset callback once; one whose count does not match reaches the preset
// callback alone.
//
// One module per process (g_CIPCModule), shared by every user in it: the
// first Initialize fixes N, and Uninitialize ends it for all.
//
// Thread contract: the exported functions may be called from any thread; they
// are serialised on one process-wide lock. Callbacks run on the main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "notify.h"

// The callbacks of the notification layer; their results are not used.
typedef void* (*IPCParameterChangedCallback)(unsigned id, double value, void* userData);
typedef void* (*IPCParametersArrayChangedCallback)(unsigned* ids, double* values, unsigned count, void* userData);
typedef void* (*IPCPresetChangedCallback)(void* userData);

class CIPCModule;

class CIPCListener : public std::enable_shared_from_this<CIPCListener> {
 public:
  // initWithName:andNotificationCenter: / initWithName: (the default centre).
  CIPCListener(std::string prefix, kelto::host::notify::DistributedCenter* center);
  explicit CIPCListener(std::string prefix);
  ~CIPCListener();
  CIPCListener(const CIPCListener&) = delete;
  CIPCListener& operator=(const CIPCListener&) = delete;

  // Queues the registration of the observers on the main queue and returns.
  void startListener();
  void stopListener();

  void setParameterChangeCallBack(IPCParameterChangedCallback callback, void* userData);
  void setpresetChangeCallBack(IPCPresetChangedCallback callback, void* userData);
  void setPresetArrayChangedCallBack(IPCParametersArrayChangedCallback callback, void* userData);
  // Drops every callback whose user data is userData (its owner is going away).
  void forgetUserData(const void* userData);

  // The observer methods (on the main thread).
  void parameterChanged(const kelto::host::notify::Notification& note);
  void parametersArrayChanged(const kelto::host::notify::Notification& note);
  void presetChanged(const kelto::host::notify::Notification& note);

  CIPCModule* delegate = nullptr;  // the owning module; nothing is delivered through it

 private:
  void openListenerThread();
  void asyncListener();
  void registerObservers();
  bool fromOwnProcess(const kelto::host::notify::UserInfo& info) const;
  void callPreset();

  std::mutex m_lock;
  kelto::host::notify::DistributedCenter* m_notificatotionCenter;
  std::string m_strIpcPrefix;
  bool m_stopped = false;

  mutable std::mutex m_callbackLock;  // callbacks are set off the main thread
  IPCParameterChangedCallback m_parameterChangedCallBack = nullptr;
  void* m_pParameterChangeCallBackData = nullptr;
  IPCPresetChangedCallback m_presetChangedCallback = nullptr;
  void* m_pPresetChangeCallBackData = nullptr;
  IPCParametersArrayChangedCallback m_pPresetArrayChanged = nullptr;
  void* m_pPreserArrayChangedUserData = nullptr;
  pid_t m_pid;
};

class CIPCModule {
 public:
  // initWithName:autoRead: — null for a null name.
  static std::unique_ptr<CIPCModule> initWithName(const char* name, bool autoRead);
  ~CIPCModule();
  CIPCModule(const CIPCModule&) = delete;
  CIPCModule& operator=(const CIPCModule&) = delete;

  bool isListening() const { return m_bIsListening; }
  bool startListener();
  bool stopListener();

  bool sendParameter(int id, double value);
  bool sendParametersArray(kelto::host::notify::UserInfoArray parameters, unsigned count);
  bool sendPresetChanged();

  void setParameterChangeCallBack(IPCParameterChangedCallback callback, void* userData);
  void setpresetChangeCallBack(IPCPresetChangedCallback callback, void* userData);
  void setPresetArrayChangedCallBack(IPCParametersArrayChangedCallback callback, void* userData);
  void forgetUserData(const void* userData);

  const std::string& prefix() const { return m_strIpcPrefix; }
  pid_t pid() const { return m_nPid; }

 private:
  CIPCModule() = default;
  bool post(const char* what, kelto::host::notify::UserInfo info);

  std::mutex m_lock;
  kelto::host::notify::DistributedCenter* m_notificatotionCenter = nullptr;
  std::string m_strIpcPrefix;
  std::shared_ptr<CIPCListener> m_CIPCListener;
  pid_t m_nPid = 0;
  bool m_bIsListening = false;
};

extern "C" {
extern CIPCModule* g_CIPCModule;

// Creates the process's module unless one exists (then 1 and nothing
// changes). 0 when it cannot be created (no name).
bool Initialize(const char* name, bool autoRead);
// Makes the module listen, creating it with name when there is none.
bool StartAutoReadForName(const char* name);
bool Uninitialize(void);
bool IPCSendParameter(int id, double value);
bool IPCSendParametersArray(const unsigned int* ids, const double* values, unsigned int count);
bool IPCSendPresetChanged(void);
// Stored in the module's listener; without a listening module nothing is stored.
void setIPCParamaterChangedCAllBack(IPCParameterChangedCallback callback, void* userData);
void setIPCPresetChangedCAllBack(IPCPresetChangedCallback callback, void* userData);
void setIPCPreserChangeNotificationArray(IPCParametersArrayChangedCallback callback, void* userData);
}

namespace kelto::shell {
// Drops every callback registered with userData, so that an owner that goes
// away is never called again.
void ipcForgetUserData(const void* userData);
}  // namespace kelto::shell
