/*
 * Sends and receives parameter, parameter-array and preset-change notifications through a
 * distributed notification center, under names formed from a per-process prefix. Each process
 * holds one CIPCModule in g_CIPCModule, and the exported C functions create, start, stop and send
 * through it while holding moduleLock. A module owns a shared CIPCListener, which registers its
 * three observers from the main dispatch queue and hands decoded payloads to stored callbacks.
 * Every outgoing payload carries the sender's PID, and a listener drops notifications that lack a
 * PID or carry its own. Callbacks live in the listener, so setting them has no effect until a
 * listener exists.
 */
#include "KeltoIPC.h"

#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "dispatch.h"

namespace notify = kelto::host::notify;
namespace dispatch = kelto::host::dispatch;

// Owned raw pointer, created by Initialize or StartAutoReadForName and deleted by Uninitialize;
// read and written only under moduleLock.
CIPCModule* g_CIPCModule = nullptr;

namespace {

constexpr const char* kObject = "KeltoIpc";
constexpr const char* kSetParameter = "SetParameter";
constexpr const char* kSetParametersArray = "SetParametersArray";
constexpr const char* kPresetChanged = "PresetChanged";

// Guards g_CIPCModule: the shell objects of a process may live on different
// threads.
std::mutex& moduleLock() {
  static std::mutex lock;
  return lock;
}

// The module of the current process. A forked child does not inherit its
// parent's: that one posts under the parent's process id through the
// parent's bus connection, so the child leaves it alone and starts afresh.
CIPCModule* currentModule() {
  if (g_CIPCModule && g_CIPCModule->pid() != ::getpid()) g_CIPCModule = nullptr;
  return g_CIPCModule;
}

void frameworkLog(const char* line) { ::syslog(LOG_NOTICE, "%s", line); }

// Prefix "X" with "SetParameter" gives "X.SetParameter".
std::string notificationName(const std::string& prefix, const char* what) { return prefix + "." + what; }

}  // namespace

// ---- CIPCListener -------------------------------------------------------------

CIPCListener::CIPCListener(std::string prefix, notify::DistributedCenter* center)
    : m_notificatotionCenter(center), m_strIpcPrefix(std::move(prefix)), m_pid(::getpid()) {}

CIPCListener::CIPCListener(std::string prefix)
    : CIPCListener(std::move(prefix), &notify::DistributedCenter::defaultCenter()) {}

// Observers are removed under m_lock; the observer closures hold only weak pointers, so deliveries
// after destruction do nothing.
CIPCListener::~CIPCListener() {
  frameworkLog("Listener Dealocating!");
  std::lock_guard lock(m_lock);
  if (m_notificatotionCenter) m_notificatotionCenter->removeObserver(this);
}

void CIPCListener::startListener() { openListenerThread(); }

// No thread is opened: registration is queued on the main queue, and the log line appears before
// the observers exist.
void CIPCListener::openListenerThread() {
  asyncListener();
  frameworkLog("Listener Is UP!");
}

// weak_from_this requires shared_ptr ownership; if the listener dies before the main queue runs
// the block, registration is skipped.
void CIPCListener::asyncListener() {
  std::weak_ptr<CIPCListener> weak = weak_from_this();
  dispatch::mainQueue().async([weak] {
    if (auto self = weak.lock()) self->registerObservers();
  });
}

void CIPCListener::registerObservers() {
  std::lock_guard lock(m_lock);
  // Checking m_stopped lets a stop that ran before the queued registration win.
  if (m_stopped || m_strIpcPrefix.empty() || m_notificatotionCenter == nullptr) return;
  std::weak_ptr<CIPCListener> weak = weak_from_this();
  auto& center = *m_notificatotionCenter;
  center.removeObserver(this);  // a second start must not deliver twice
  // Only the SetParameter observer filters on the kObject sender; the array and preset observers
  // accept any object.
  center.addObserver(this, notificationName(m_strIpcPrefix, kSetParameter), std::string(kObject),
                     [weak](const notify::Notification& note) {
                       if (auto self = weak.lock()) self->parameterChanged(note);
                     });
  center.addObserver(this, notificationName(m_strIpcPrefix, kSetParametersArray), std::nullopt,
                     [weak](const notify::Notification& note) {
                       if (auto self = weak.lock()) self->parametersArrayChanged(note);
                     });
  center.addObserver(this, notificationName(m_strIpcPrefix, kPresetChanged), std::nullopt,
                     [weak](const notify::Notification& note) {
                       if (auto self = weak.lock()) self->presetChanged(note);
                     });
}

// A stopped listener cannot register again; CIPCModule creates a fresh one instead.
void CIPCListener::stopListener() {
  std::lock_guard lock(m_lock);
  m_stopped = true;
  if (m_notificatotionCenter) m_notificatotionCenter->removeObserver(this);
}

// Callback slots use m_callbackLock, separate from m_lock, so changing callbacks does not contend
// with observer registration.
void CIPCListener::setParameterChangeCallBack(IPCParameterChangedCallback callback, void* userData) {
  std::lock_guard lock(m_callbackLock);
  m_parameterChangedCallBack = callback;
  m_pParameterChangeCallBackData = userData;
}

void CIPCListener::setpresetChangeCallBack(IPCPresetChangedCallback callback, void* userData) {
  std::lock_guard lock(m_callbackLock);
  m_presetChangedCallback = callback;
  m_pPresetChangeCallBackData = userData;
}

void CIPCListener::setPresetArrayChangedCallBack(IPCParametersArrayChangedCallback callback, void* userData) {
  std::lock_guard lock(m_callbackLock);
  m_pPresetArrayChanged = callback;
  m_pPreserArrayChangedUserData = userData;
}

// Clears each slot whose user data matches and leaves the others; passing nullptr clears slots
// registered with null data.
void CIPCListener::forgetUserData(const void* userData) {
  std::lock_guard lock(m_callbackLock);
  if (m_pParameterChangeCallBackData == userData) {
    m_parameterChangedCallBack = nullptr;
    m_pParameterChangeCallBackData = nullptr;
  }
  if (m_pPresetChangeCallBackData == userData) {
    m_presetChangedCallback = nullptr;
    m_pPresetChangeCallBackData = nullptr;
  }
  if (m_pPreserArrayChangedUserData == userData) {
    m_pPresetArrayChanged = nullptr;
    m_pPreserArrayChangedUserData = nullptr;
  }
}

// True only when a PID is present and equals the listener's own process id.
bool CIPCListener::fromOwnProcess(const notify::UserInfo& info) const {
  const auto pid = info.intValue("PID");
  return pid && *pid == static_cast<std::int32_t>(m_pid);
}

void CIPCListener::parameterChanged(const notify::Notification& note) {
  const notify::UserInfo& info = note.userInfo;
  // Notifications without a PID are dropped as well as our own.
  if (!info.intValue("PID") || fromOwnProcess(info)) return;
  const auto parameter = info.intValue("parameter");
  const auto value = info.doubleValue("value");
  if (!parameter || !value) return;
  IPCParameterChangedCallback callback;
  void* userData;
  {
    std::lock_guard lock(m_callbackLock);
    callback = m_parameterChangedCallBack;
    userData = m_pParameterChangeCallBackData;
  }
  // The callback runs outside the lock, so it can call the setters without deadlock; a callback
  // cleared meanwhile may still run once with the copied pair.
  if (callback) callback(static_cast<unsigned>(*parameter), *value, userData);
}

void CIPCListener::presetChanged(const notify::Notification& note) {
  const notify::UserInfo& info = note.userInfo;
  if (!info.intValue("PID") || fromOwnProcess(info)) return;
  callPreset();
}

void CIPCListener::callPreset() {
  IPCPresetChangedCallback callback;
  void* userData;
  {
    std::lock_guard lock(m_callbackLock);
    callback = m_presetChangedCallback;
    userData = m_pPresetChangeCallBackData;
  }
  if (callback) callback(userData);
}

void CIPCListener::parametersArrayChanged(const notify::Notification& note) {
  const notify::UserInfo& info = note.userInfo;
  if (!info.intValue("PID") || fromOwnProcess(info)) return;
  const notify::UserInfoArray* entries = info.arrayValue("parameters");
  const auto count = info.unsignedValue("count");
  if (entries == nullptr || !count) return;

  // On a count mismatch, the array callback is skipped but the preset callback below still runs.
  if (*count == entries->size()) {
    std::vector<unsigned> ids;
    std::vector<double> values;
    ids.reserve(entries->size());
    values.reserve(entries->size());
    for (const notify::UserInfo& entry : *entries) {
      const auto id = entry.unsignedValue("parameter");
      const auto value = entry.doubleValue("value");
      if (!id || !value) return;  // never half delivered
      ids.push_back(*id);
      values.push_back(*value);
    }
    IPCParametersArrayChangedCallback callback;
    void* userData;
    {
      std::lock_guard lock(m_callbackLock);
      callback = m_pPresetArrayChanged;
      userData = m_pPreserArrayChangedUserData;
    }
    // The id and value pointers are valid only for the duration of the call.
    if (callback) callback(ids.data(), values.data(), *count, userData);
  }
  // Receivers re-read their whole state on a preset change, so one call
  // follows every array, whether it matched its count or not.
  callPreset();
}

// ---- CIPCModule ---------------------------------------------------------------

std::unique_ptr<CIPCModule> CIPCModule::initWithName(const char* name, bool autoRead) {
  // A null name yields no module, and Initialize then returns false.
  if (name == nullptr) return nullptr;
  std::unique_ptr<CIPCModule> module(new CIPCModule());
  module->m_strIpcPrefix = name;
  module->m_notificatotionCenter = &notify::DistributedCenter::defaultCenter();
  // With autoRead, the listener starts at once; otherwise StartAutoReadForName or startListener
  // starts it later.
  if (autoRead) {
    module->m_CIPCListener =
        std::make_shared<CIPCListener>(module->m_strIpcPrefix, module->m_notificatotionCenter);
    module->m_CIPCListener->delegate = module.get();
    module->m_bIsListening = true;
    module->m_CIPCListener->startListener();
  }
  // m_nPid is stamped into every outgoing payload so receivers in this process skip it.
  module->m_nPid = ::getpid();
  return module;
}

CIPCModule::~CIPCModule() { stopListener(); }

// Replaces any existing listener: the old one is stopped and released, so callbacks set on it are
// lost and must be set again.
bool CIPCModule::startListener() {
  std::lock_guard lock(m_lock);
  if (m_notificatotionCenter == nullptr) m_notificatotionCenter = &notify::DistributedCenter::defaultCenter();
  if (m_CIPCListener) m_CIPCListener->stopListener();
  m_CIPCListener = std::make_shared<CIPCListener>(m_strIpcPrefix, m_notificatotionCenter);
  m_CIPCListener->delegate = this;
  m_bIsListening = true;
  m_CIPCListener->startListener();
  return m_CIPCListener != nullptr;
}

// Idempotent and always returns true.
bool CIPCModule::stopListener() {
  std::lock_guard lock(m_lock);
  if (m_bIsListening && m_CIPCListener) {
    m_CIPCListener->stopListener();
    m_bIsListening = false;
    m_CIPCListener.reset();
  }
  return true;
}

bool CIPCModule::post(const char* what, notify::UserInfo info) {
  if (m_notificatotionCenter == nullptr) return false;
  return m_notificatotionCenter->post(notificationName(m_strIpcPrefix, what), std::string(kObject),
                                      std::move(info));
}

// The id travels as int32, matching the intValue read in parameterChanged.
bool CIPCModule::sendParameter(int id, double value) {
  notify::UserInfo info;
  info.set("parameter", notify::Value(static_cast<std::int32_t>(id)));
  info.set("value", notify::Value(value));
  info.set("PID", notify::Value(static_cast<std::int32_t>(m_nPid)));
  return post(kSetParameter, std::move(info));
}

// count is sent beside the array; receivers deliver the array only when the two agree.
bool CIPCModule::sendParametersArray(notify::UserInfoArray parameters, unsigned count) {
  notify::UserInfo info;
  info.set("PID", notify::Value(static_cast<std::int32_t>(m_nPid)));
  info.set("parameters", notify::Value(std::move(parameters)));
  info.set("count", notify::Value(static_cast<std::uint32_t>(count)));
  return post(kSetParametersArray, std::move(info));
}

bool CIPCModule::sendPresetChanged() {
  notify::UserInfo info;
  info.set("PID", notify::Value(static_cast<std::int32_t>(m_nPid)));
  return post(kPresetChanged, std::move(info));
}

void CIPCModule::setParameterChangeCallBack(IPCParameterChangedCallback callback, void* userData) {
  std::lock_guard lock(m_lock);
  if (m_CIPCListener) m_CIPCListener->setParameterChangeCallBack(callback, userData);
}

void CIPCModule::setpresetChangeCallBack(IPCPresetChangedCallback callback, void* userData) {
  std::lock_guard lock(m_lock);
  if (m_CIPCListener) m_CIPCListener->setpresetChangeCallBack(callback, userData);
}

void CIPCModule::setPresetArrayChangedCallBack(IPCParametersArrayChangedCallback callback, void* userData) {
  std::lock_guard lock(m_lock);
  if (m_CIPCListener) m_CIPCListener->setPresetArrayChangedCallBack(callback, userData);
}

void CIPCModule::forgetUserData(const void* userData) {
  std::lock_guard lock(m_lock);
  if (m_CIPCListener) m_CIPCListener->forgetUserData(userData);
}

// ---- exported functions -------------------------------------------------------

extern "C" bool Initialize(const char* name, bool autoRead) {
  // An existing module of this process is kept, and name and autoRead are then ignored.
  std::lock_guard lock(moduleLock());
  if (currentModule()) return true;
  g_CIPCModule = CIPCModule::initWithName(name, autoRead).release();
  return g_CIPCModule != nullptr;
}

// The name is used only when no module exists yet; the listener is started only if it is not
// already listening.
extern "C" bool StartAutoReadForName(const char* name) {
  std::lock_guard lock(moduleLock());
  if (currentModule() == nullptr) {
    g_CIPCModule = CIPCModule::initWithName(name, false).release();
    if (g_CIPCModule == nullptr) return false;
  }
  if (!g_CIPCModule->isListening()) g_CIPCModule->startListener();
  return true;
}

extern "C" bool Uninitialize(void) {
  std::lock_guard lock(moduleLock());
  if (currentModule()) {
    g_CIPCModule->stopListener();
    delete g_CIPCModule;
    g_CIPCModule = nullptr;
  }
  return true;
}

extern "C" bool IPCSendParameter(int id, double value) {
  std::lock_guard lock(moduleLock());
  return currentModule() && g_CIPCModule->sendParameter(id, value);
}

// count 0 is accepted with null pointers and posts an empty array.
extern "C" bool IPCSendParametersArray(const unsigned int* ids, const double* values, unsigned int count) {
  std::lock_guard lock(moduleLock());
  if (currentModule() == nullptr) return false;
  if (count != 0 && (ids == nullptr || values == nullptr)) return false;
  notify::UserInfoArray parameters;
  parameters.reserve(count);
  for (unsigned int i = 0; i < count; ++i)
    parameters.push_back(notify::UserInfo{{"parameter", notify::Value(static_cast<std::uint32_t>(ids[i]))},
                                          {"value", notify::Value(values[i])}});
  return g_CIPCModule->sendParametersArray(std::move(parameters), count);
}

extern "C" bool IPCSendPresetChanged(void) {
  std::lock_guard lock(moduleLock());
  return currentModule() && g_CIPCModule->sendPresetChanged();
}

// Does nothing without a module, or without a listener in it.
extern "C" void setIPCParamaterChangedCAllBack(IPCParameterChangedCallback callback, void* userData) {
  std::lock_guard lock(moduleLock());
  if (currentModule()) g_CIPCModule->setParameterChangeCallBack(callback, userData);
}

extern "C" void setIPCPresetChangedCAllBack(IPCPresetChangedCallback callback, void* userData) {
  std::lock_guard lock(moduleLock());
  if (currentModule()) g_CIPCModule->setpresetChangeCallBack(callback, userData);
}

extern "C" void setIPCPreserChangeNotificationArray(IPCParametersArrayChangedCallback callback, void* userData) {
  std::lock_guard lock(moduleLock());
  if (currentModule()) g_CIPCModule->setPresetArrayChangedCallBack(callback, userData);
}

namespace kelto::shell {
// Clears the current module's callbacks registered with this user data, using the same locks as
// the senders.
void ipcForgetUserData(const void* userData) {
  std::lock_guard lock(moduleLock());
  if (currentModule()) g_CIPCModule->forgetUserData(userData);
}
}  // namespace kelto::shell
