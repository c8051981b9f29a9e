// System output volume: read, set (synchronously or on a worker thread) and
// change notification, over the host audio system's default output device.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "algsys.h"
#include "audio_hal.h"

namespace hal = kelto::host::hal;

namespace {

// ---- audio system access -------------------------------------------------------

hal::ObjectID obtainDefaultOutputDevice() {
  std::uint32_t dev = hal::kUnknownObject;
  // The system object is asked for its default output device on every call, so a change of default
  // device shows up in the next call.
  if (hal::getUInt32(hal::kSystemObject, {hal::kPropDefaultOutputDevice, hal::kScopeGlobal, hal::kElementMain}, &dev) !=
      hal::Status::ok)
    return hal::kUnknownObject;
  return dev;
}

constexpr hal::PropertyAddress kVirtualMainVolume{hal::kPropVirtualMasterVolume, hal::kScopeOutput,
                                                  hal::kElementMain};
constexpr hal::PropertyAddress kMute{hal::kPropMute, hal::kScopeOutput, hal::kElementMain};

double systemVolume() {
  const hal::ObjectID dev = obtainDefaultOutputDevice();
  // -1.0 marks failure; a real reading is clamped to 0..1 below, so it can never equal -1.
  if (dev == hal::kUnknownObject || !hal::hasProperty(dev, kVirtualMainVolume)) return -1.0;
  float v = 0.0f;
  if (hal::getFloat(dev, kVirtualMainVolume, &v) != hal::Status::ok) return -1.0;
  // Written as !(v >= 0) so that NaN also becomes 0.
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return static_cast<double>(v);
}

// True only when the device has the property and the platform reports it writable; a failed query
// counts as not settable.
bool settable(hal::ObjectID dev, const hal::PropertyAddress& a) {
  bool s = false;
  return hal::hasProperty(dev, a) && hal::isSettable(dev, a, &s) == hal::Status::ok && s;
}

// 0.0 on success, -1.0 on failure.
double setSystemVolume(double gain) {
  const hal::ObjectID dev = obtainDefaultOutputDevice();
  if (dev == hal::kUnknownObject) return -1.0;
  float v = static_cast<float>(gain);
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  // Example: -50 dB arrives as gain 0.00316, under the threshold, so only mute is set; -40 dB
  // arrives as 0.01, which writes the volume and then unmutes.
  if (v < 0.005f) {
    // Below about -46 dB the device is muted and its volume left alone.
    if (!settable(dev, kMute)) return -1.0;
    return hal::setProperty(dev, kMute, std::uint32_t{1}) == hal::Status::ok ? 0.0 : -1.0;
  }
  if (!settable(dev, kVirtualMainVolume)) return -1.0;
  if (hal::setProperty(dev, kVirtualMainVolume, v) != hal::Status::ok) return -1.0;
  // Unmuting after the volume is written brings back a device that an earlier, lower request had
  // muted.
  if (hal::setProperty(dev, kMute, std::uint32_t{0}) != hal::Status::ok) return -1.0;
  return 0.0;
}

// ---- asynchronous handles ------------------------------------------------------

struct HandleObj {
  void* userData = nullptr;
  bool completed = false;
  bool succeeded = false;
};

// Guards g_handleDictionary and every HandleObj in it; taken by the worker thread in
// UpdateHandleID and by callers that poll or close.
std::mutex g_handleMutex;
std::map<std::string, HandleObj>* g_handleDictionary = nullptr;  // created on first use

// The returned id is the heap string the caller later hands to ALGSYS_CloseCallbackHandle; the map
// key is a std::string copy, so lookups compare text, not pointers.
ALGSYS_HANDLEID CreateHandleIDWithUserData(void* userData) {
  ALGSYS_HANDLEID id = uuid();
  if (!id) return nullptr;
  std::lock_guard<std::mutex> l(g_handleMutex);
  if (!g_handleDictionary) g_handleDictionary = new (std::nothrow) std::map<std::string, HandleObj>;
  if (!g_handleDictionary) {
    std::free(id);
    return nullptr;
  }
  (*g_handleDictionary)[id] = HandleObj{userData, false, false};
  return id;
}

// Runs on the worker thread with its own std::string copy of the id text, so it never reads the
// caller's id buffer.
void UpdateHandleID(const std::string& id, bool succeeded) {
  std::lock_guard<std::mutex> l(g_handleMutex);
  if (!g_handleDictionary) return;
  auto it = g_handleDictionary->find(id);
  if (it == g_handleDictionary->end()) return;  // closed while the task ran
  it->second.completed = true;
  it->second.succeeded = succeeded;
}

// ---- volume change notification -------------------------------------------------

struct SystemEventHandle {
  // One per registration, kept in g_handleObjectTable under the id text.
  ALGSYS_VOLUME_CHANGE_CALLBACK callback;
  void* userData;
};

// Recursive like a monitor: a callback may register or unregister.
std::recursive_mutex g_tableMutex;
// Guarded by g_tableMutex; created by the first registration and never deleted, so once present it
// stays valid.
std::map<std::string, SystemEventHandle>* g_handleObjectTable = nullptr;  // created on first use
// The one platform listener this process holds, and the device it sits on.
hal::ObjectID g_listenedDevice = hal::kUnknownObject;
std::vector<hal::PropertyAddress> g_listenedAddresses;

// Called only from ALGSYS_RegisterSystemVolumeEvents, with g_tableMutex held.
bool createTableIfNeeded() {
  if (g_handleObjectTable) return true;
  g_handleObjectTable = new (std::nothrow) std::map<std::string, SystemEventHandle>;
  if (!g_handleObjectTable) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to Allocate memory");
    return false;
  }
  ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Created table!");
  return true;
}

void NotifyVolumeChanged(double dB) {
  // The lock is held across every callback, so registrations on other threads wait until all
  // callbacks return; being recursive, it lets a callback on this thread re-enter.
  std::lock_guard<std::recursive_mutex> l(g_tableMutex);
  if (!g_handleObjectTable) return;
  // A snapshot: a callback may change the table.
  const auto entries = *g_handleObjectTable;
  for (const auto& [id, rec] : entries) {
    // The callback receives its own copy of the id, which it frees.
    char* copy = strdup(id.c_str());
    if (!copy) continue;
    // The reserved argument is passed as 1; a fresh id copy is made for each registration on each
    // change, and the callback owns it.
    rec.callback(copy, &dB, 1, rec.userData);
  }
}

void myAudioObjectPropertyListenerProc(hal::ObjectID object, std::uint32_t count,
                                       const hal::PropertyAddress* addresses, void*) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only volume-scalar changes count; each reported address whose value can be read gives one
    // notification, so listening on elements 1 and 2 can report one change twice.
    if (addresses[i].selector != hal::kPropVolumeScalar) continue;
    float v = 0.0f;
    if (hal::getFloat(object, addresses[i], &v) != hal::Status::ok) continue;
    // Example: a scalar of 0.5 is reported as about -6.02 dB, and 0 as -144.
    NotifyVolumeChanged(GainToDb(static_cast<double>(v)));
  }
}

// Called with g_tableMutex held. One platform listener per process: a repeated
// registration reuses it.
int registerToVolumeChanges() {
  // Once a listener is in place, every later registration returns here at once, even if the
  // default device has changed since.
  if (g_listenedDevice != hal::kUnknownObject) return 1;
  const hal::ObjectID dev = obtainDefaultOutputDevice();
  if (dev == hal::kUnknownObject) return 0;
  const hal::PropertyAddress mainVol{hal::kPropVolumeScalar, hal::kScopeOutput, hal::kElementMain};
  // The main element is preferred; a device without it is tried per channel, on elements 1 and 2.
  if (hal::hasProperty(dev, mainVol)) {
    if (hal::addPropertyListener(dev, mainVol, myAudioObjectPropertyListenerProc, nullptr) != hal::Status::ok) {
      ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to register");
      return 0;
    }
    g_listenedDevice = dev;
    g_listenedAddresses = {mainVol};
    return 1;
  }
  std::vector<hal::PropertyAddress> added;
  for (std::uint32_t element : {1u, 2u}) {
    const hal::PropertyAddress a{hal::kPropVolumeScalar, hal::kScopeOutput, element};
    if (hal::addPropertyListener(dev, a, myAudioObjectPropertyListenerProc, nullptr) == hal::Status::ok)
      added.push_back(a);
  }
  if (added.empty()) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to register");
    return 0;
  }
  // One channel out of two is still accepted; notifications then follow only that channel.
  if (added.size() == 1) ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Registered to only 1 channel");
  g_listenedDevice = dev;
  g_listenedAddresses = std::move(added);
  return 1;
}

}  // namespace

extern "C" int ALGSYS_GetSystemVolume(int device, double* volumeDb) {
  if (volumeDb == nullptr) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Error pointer cannot be NULL");
    return 0;
  }
  // Only device 0, the default output, is supported; any other number fails without a trace line.
  if (device != 0) return 0;
  const double v = systemVolume();
  if (v == -1.0) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to obtain system volume!");
    return 0;
  }
  *volumeDb = GainToDb(v);
  return 1;
}

extern "C" int ALGSYS_SetSystemVolume(int device, const double* volumeDb, int /*reserved*/, bool synchronous,
                                      ALGSYS_HANDLEID* outHandle, ALGSYS_VOLUME_SET_CALLBACK callback,
                                      void* userData) {
  if (device != 0 || volumeDb == nullptr) return 0;
  if (synchronous) {
    // Example: -20 dB becomes a scalar of 0.1; anything above 0 dB comes out above 1 and is
    // clamped to 1 in setSystemVolume.
    if (setSystemVolume(DbToGain(*volumeDb)) == -1.0) {
      ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Cant set Volume");
      return 0;
    }
    return 1;
  }
  // The asynchronous path needs outHandle, because the id is the caller's only means to poll and
  // close.
  if (outHandle == nullptr) return 0;
  ALGSYS_HANDLEID id = CreateHandleIDWithUserData(userData);
  if (!id) return 0;
  // The level is taken now: the caller's double need not outlive the call.
  const double dB = *volumeDb;
  std::string key(id);
  try {
    // The worker captures the level, the id text, the callback and userData by value, so it
    // touches none of the caller's memory; the result is recorded before the callback runs, so a
    // poll from inside the callback already reports completed.
    std::thread([dB, key, callback, userData] {
      bool succeeded = setSystemVolume(DbToGain(dB)) != -1.0;
      UpdateHandleID(key, succeeded);
      if (callback) {
        // The callback gets the id text; the caller's own id may already be closed.
        char* copy = strdup(key.c_str());
        if (copy) {
          // The copy is freed after the callback returns, so a set callback must not free its id,
          // unlike a volume-change callback.
          callback(copy, userData, &succeeded);
          std::free(copy);
        }
      }
    }).detach();
  } catch (...) {
    // Starting the thread failed: erase the entry and free the id, so the caller gets 0 and has
    // nothing to close.
    ALGSYS_CloseCallbackHandle(id);
    return 0;
  }
  *outHandle = id;
  return 1;
}

extern "C" int ALGSYS_IsAsyncCompleted(ALGSYS_HANDLEID id, bool* completed, bool* succeeded) {
  // Looked up by text; an id that was closed or never issued gives 0 and leaves the out values
  // untouched.
  if (id == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_handleMutex);
  if (!g_handleDictionary) return 0;
  auto it = g_handleDictionary->find(id);
  if (it == g_handleDictionary->end()) return 0;
  if (completed) *completed = it->second.completed;
  if (succeeded) *succeeded = it->second.succeeded;
  return 1;
}

extern "C" int ALGSYS_CloseCallbackHandle(ALGSYS_HANDLEID id) {
  if (id == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_handleMutex);
  if (!g_handleDictionary) return 0;
  // Once the entry is erased, a worker still running finds nothing and drops its result; the id
  // memory is freed here, so the caller must not use it again.
  g_handleDictionary->erase(id);
  std::free(id);
  return 1;
}

extern "C" int ALGSYS_RegisterSystemVolumeEvents(int /*reserved*/, ALGSYS_HANDLEID* outHandle,
                                                 ALGSYS_VOLUME_CHANGE_CALLBACK callback, void* userData) {
  // A callback is required, because NotifyVolumeChanged calls each one without a check.
  if (outHandle == nullptr || callback == nullptr) return 0;
  ALGSYS_HANDLEID id = uuid();
  if (!id) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to Allocate memory");
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(g_tableMutex);
  if (!createTableIfNeeded()) {
    std::free(id);
    return 0;
  }
  (*g_handleObjectTable)[id] = SystemEventHandle{callback, userData};
  if (!registerToVolumeChanges()) {
    // A failed registration leaves nothing behind.
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Failed to regiser");
    g_handleObjectTable->erase(id);
    std::free(id);
    *outHandle = nullptr;
    return 0;
  }
  *outHandle = id;
  return 1;
}

extern "C" int ALGSYS_UnregisterSystemVolumeEvents(ALGSYS_HANDLEID id) {
  if (id == nullptr) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Error hID is NULL");
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(g_tableMutex);
  if (!g_handleObjectTable) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Handle table not exists");
    return 0;
  }
  auto it = g_handleObjectTable->find(id);
  if (it == g_handleObjectTable->end()) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "hID not exists");
    return 0;
  }
  // Only the table entry is removed; the platform listener stays, and later changes reach whatever
  // registrations remain, or none.
  g_handleObjectTable->erase(it);
  std::free(id);
  return 1;
}
