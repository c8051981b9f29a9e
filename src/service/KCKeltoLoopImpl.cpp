/*
 * The remote interface's servant: the constructor starts the server, and each setter checks its
 * request on the server thread and passes it to QueueLatest. QueueLatest merges requests per
 * setting, and Queue hands the merged change to the core's command queue. There the matching
 * Serialized... method writes the preferences and then restarts playback or switches capture.
 * Queries need no queue: they read the preferences in memory, or ask the audio system through
 * KCUtils and the HAL. m_PendingMutex guards only the pending slots, never the work a command
 * does.
 */
#include "KCKeltoLoopImpl.h"

#include "KCKeltoVirtualDevice.h"
#include "KCUtils.h"
#include "KeltoLoop.h"
#include "ServiceLog.h"

#include "audio_hal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <variant>

namespace hal = kelto::host::hal;

KCKeltoLoopImpl::KCKeltoLoopImpl(KCPreferences& preferences, I_Playback& playback, KeltoLoop& core)
    : m_Preferences(preferences), m_Playback(playback), m_Core(core) {
  const std::string path = KeltoLoopSocketPath();
  // A socket file left by a run that crashed would block the bind.
  ::unlink(path.c_str());
  try {
    KeltoLoopRemoteServer::Options options;
    options.log = [](const std::string& line) { MyOutputDebug("%s", line.c_str()); };
    m_Server = std::make_unique<KeltoLoopRemoteServer>(*this, std::move(options));
    // If the server's construction or Start throws, the service keeps running without a server;
    // IsServing also checks IsRunning, so it reads false even when m_Server was built.
    m_Server->Start();
  } catch (const KeltoLoopRemoteError& e) {
    MyOutputDebug("KeltoLoop:%s: RCF error occured, Error: %s\n", "KCKeltoLoopImpl", e.what());
  }
}

KCKeltoLoopImpl::~KCKeltoLoopImpl() {
  // Stopping the server ends its thread and removes its socket file (a newer
  // server's socket at the same path is left alone).
  m_Server.reset();
}

void KCKeltoLoopImpl::Queue(std::function<void()> command) {
  m_Core.WaitUntilStarted();
  m_Core.PushCommand(std::move(command));
}

// The newest value always overwrites the slot under the lock. When a command for this slot is
// already queued, that command applies the new value, so no second one is queued. Example:
// SetMute(true) then SetMute(false) before the command thread gets there gives one command that
// applies false.
template <typename T, typename Apply>
void KCKeltoLoopImpl::QueueLatest(PendingChange<T>& slot, T value, Apply apply) {
  {
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    slot.value = std::move(value);
    if (slot.queued) return;
    slot.queued = true;
  }
  // The lambda holds a reference to the slot, which is a member of this object, so a queued
  // command must not outlive it.
  Queue([this, &slot, apply] {
    T latest;
    {
      std::lock_guard<std::mutex> lock(m_PendingMutex);
      // The flag is cleared in the same lock as the read. A setter that arrives after this point
      // queues a new command, so no value is dropped between the read and apply.
      latest = std::move(slot.value);
      slot.queued = false;
    }
    // apply runs outside the lock, so a playback restart never blocks setters on m_PendingMutex.
    apply(latest);
  });
}

bool KCKeltoLoopImpl::DeviceTakesBufferSize(const std::string& device, std::uint16_t frames) {
  // 0 is compared as 512. Example: a range of 64..4096 accepts 0 (as 512) and 256, and refuses 32.
  const std::uint32_t effective = frames == 0 ? 512u : frames;
  hal::PropertyValue value;
  // A failed query, or a value that is not a range, counts as accepted, so a device that states no
  // limits never blocks a change.
  if (hal::getProperty(KCUtils::GetDeviceID(device),
                       {hal::kPropBufferFrameSizeRange, hal::kScopeGlobal, hal::kElementMain},
                       &value) != hal::Status::ok ||
      !std::holds_alternative<hal::ValueRange>(value))
    return true;
  const hal::ValueRange range = std::get<hal::ValueRange>(value);
  return effective >= range.minimum && effective <= range.maximum;
}

std::int32_t KCKeltoLoopImpl::CheckPreferencesCanBeSaved(const char* setter) const {
  const int error = m_Preferences.CheckWritable();
  if (error == 0) return 0;
  // Only ENOSPC and EDQUOT give kKeltoLoopDiskFull; every other error gives kKeltoLoopNotKept, and
  // the log names it with strerror.
  const bool full = error == ENOSPC || error == EDQUOT;
  MyOutputDebug("KeltoLoop:%s: the preferences %s cannot be saved (%s); the change would not be kept\n", setter,
                m_Preferences.m_FileName.c_str(), full ? "the disk is full" : std::strerror(error));
  return full ? kKeltoLoopDiskFull : kKeltoLoopNotKept;
}

// ---- setters ------------------------------------------------------------------------------

std::int32_t KCKeltoLoopImpl::SetRenderDevice(std::string name) {
  // A name no device has would stop playback and be stored for good.
  if (KCUtils::GetDeviceID(name) == KCUtils::kNoDevice) {
    MyOutputDebug("KeltoLoop:%s: no output device is called \"%s\", the device in use stays\n", "SetRenderDevice",
                  name.c_str());
    return kRefused;
  }
  // Only a real change checks the file. Choosing the active device again is queued even when the
  // preferences cannot be saved.
  if (name != m_Preferences.GetActiveDevice())
    if (const std::int32_t unsaved = CheckPreferencesCanBeSaved("SetRenderDevice"); unsaved != 0) return unsaved;
  QueueLatest(m_PendingDevice, std::move(name),
              [this](const std::string& latest) { SerializedSetRenderDevice(latest, true); });
  return 0;
}

std::int32_t KCKeltoLoopImpl::SetBufferSize(std::uint16_t frames) {
  if (!DeviceTakesBufferSize(m_Preferences.GetActiveDevice(), frames)) {
    MyOutputDebug("KeltoLoop:%s: the device in use does not take %u frames, the buffer size stays\n",
                  "SetBufferSize", static_cast<unsigned>(frames));
    return kRefused;
  }
  // As for the device, sending the stored size again skips the writability check.
  if (frames != m_Preferences.m_BufferSize.load())
    if (const std::int32_t unsaved = CheckPreferencesCanBeSaved("SetBufferSize"); unsaved != 0) return unsaved;
  QueueLatest(m_PendingBufferSize, frames, [this](std::uint16_t latest) { SerializedSetBufferSize(latest); });
  return 0;
}

// The three flags act while the service runs even when they cannot be saved;
// the answer tells the caller they will not be kept.
std::int32_t KCKeltoLoopImpl::SetMute(bool mute) {
  // The check's answer goes back to the caller, but the change is queued either way.
  const std::int32_t unsaved = mute != m_Preferences.m_Mute.load() ? CheckPreferencesCanBeSaved("SetMute") : 0;
  QueueLatest(m_PendingMute, mute, [this](bool latest) { SerializedSetMute(latest); });
  return unsaved;
}

std::int32_t KCKeltoLoopImpl::SetRecordToFile(bool record) {
  const std::int32_t unsaved =
      record != m_Preferences.m_RecordToFile.load() ? CheckPreferencesCanBeSaved("SetRecordToFile") : 0;
  QueueLatest(m_PendingRecordToFile, record, [this](bool latest) { SerializedSetRecordToFile(latest); });
  return unsaved;
}

std::int32_t KCKeltoLoopImpl::SetBypassAPOProcessing(bool bypass) {
  const std::int32_t unsaved = bypass != m_Preferences.m_BypassAPOProcessing.load()
                                   ? CheckPreferencesCanBeSaved("SetBypassAPOProcessing")
                                   : 0;
  QueueLatest(m_PendingBypass, bypass, [this](bool latest) { SerializedSetBypassAPOProcessing(latest); });
  return unsaved;
}

// ---- commands -----------------------------------------------------------------------------

std::int32_t KCKeltoLoopImpl::SerializedSetRenderDevice(std::string name, bool userChoice) {
  const bool isVirtual = name == KCKeltoVirtualDevice::kDeviceName;
  // The virtual device never returns early here, even when it is the active one: it always reaches
  // the refusal below.
  if (name == m_Preferences.m_ActiveDevice && !isVirtual) return 0;
  if (isVirtual) {
    MyOutputDebug("KeltoLoop:%s: Setting Jk Headphone as Playback device, this will mute the audio, should not happen!!\n",
                  "SerializedSetRenderDevice");
    return -1;
  }
  // The name is stored before anything else changes. If that fails, the command returns 0 and
  // playback stays on the old device.
  const int stored = m_Preferences.SetDeviceName(name, userChoice);
  if (stored != 0) {
    MyOutputDebug(
        "KeltoLoop:%s: Setting device name into preferences failed, could not restart playback, Error code: %d\n",
        "SerializedSetRenderDevice", stored);
    return 0;
  }
  // The device's own rate is stored next. If that fails, the device is not registered and playback
  // is not restarted.
  if (m_Preferences.SetSampleRate(KCUtils::GetSampleRate(name)) != 0) return 0;
  m_Core.RegisterDevice(name);
  // The empty name stands for whatever output is the default already (or for
  // none, while the audio system is away): there is nothing to make default.
  if (!name.empty() && KCUtils::SelectDeviceAsDefaultSystemOutputDevice(name) != 0)
    MyOutputDebug("KeltoLoop:%s could not set %s device as default system output device.\n",
                  "SerializedSetRenderDevice", name.c_str());
  // The restart's status is the command's result, and the caller only logs it.
  return m_Playback.RestartPlayback();
}

std::int32_t KCKeltoLoopImpl::SerializedSetBufferSize(std::uint16_t frames) {
  // A merged command that leaves the size as it is skips the restart.
  if (frames == m_Preferences.m_BufferSize.load()) return 0;
  // The device may have changed since the request was checked; a size it
  // refuses would silence playback, so the size in force stays.
  if (!DeviceTakesBufferSize(m_Preferences.GetActiveDevice(), frames)) {
    MyOutputDebug("KeltoLoop:%s: the device in use does not take %u frames, the buffer size stays %u\n",
                  "SerializedSetBufferSize", static_cast<unsigned>(frames),
                  static_cast<unsigned>(m_Preferences.m_BufferSize.load()));
    // The size is checked again against the current device, because it may have changed since the
    // setter checked it.
    return kRefused;
  }
  // Playback restarts only after the size has been stored. In both cases the command returns 0.
  if (m_Preferences.SetBufferSize(frames) == 0)
    m_Playback.RestartPlayback();
  else
    MyOutputDebug("KeltoLoop:%s: Setting buffer size into preferences failed.\n", "SerializedSetBufferSize");
  return 0;
}

std::int32_t KCKeltoLoopImpl::SerializedSetMute(bool mute) { return m_Preferences.SetMute(mute); }

std::int32_t KCKeltoLoopImpl::SerializedSetBypassAPOProcessing(bool bypass) {
  return m_Preferences.SetBypassAPOProcessing(bypass);
}

std::int32_t KCKeltoLoopImpl::SerializedSetRecordToFile(bool record) {
  const int stored = m_Preferences.SetRecordToFile(record);
  if (stored != 0)
    MyOutputDebug("KeltoLoop:%s: m_Preferences.SetRecordToFile faild with return values: %d\n",
                  "SerializedSetRecordToFile", stored);
  // Capture is switched even when the preferences could not store it, so the result reflects
  // playback, not the file.
  const int switched = m_Playback.SetRecordToFile(record);
  if (switched != 0)
    MyOutputDebug("KeltoLoop:%s: m_Playback.SetRecordToFile faild with return values: %d\n",
                  "SerializedSetRecordToFile", switched);
  return switched;
}

// ---- queries ------------------------------------------------------------------------------

std::vector<std::string> KCKeltoLoopImpl::GetListOfRenderDevices() {
  std::vector<std::string> names;
  KCUtils::GetDeviceNames(names);
  return names;
}

KeltoVirtualDriverSettings KCKeltoLoopImpl::GetCurrentSettings() {
  KeltoVirtualDriverSettings settings;
  settings.m_Device = m_Preferences.GetActiveDevice();
  settings.m_BufferSize = m_Preferences.m_BufferSize.load();
  settings.m_Mute = m_Preferences.m_Mute.load();
  settings.m_RecordToFile = m_Preferences.m_RecordToFile.load();
  return settings;
}

// Both unreadable and other jacks give false here; only ReadJack tells them apart.
bool KCKeltoLoopImpl::IsJackInserted() { return ReadJack() == KeltoLoopJack::headphones; }

KeltoLoopJack KCKeltoLoopImpl::ReadJack() {
  // A jack that cannot be read (a device that is gone, or one whose backend
  // has no data source, as on PipeWire) reads as 0. That says nothing about
  // the headphones: the application must not take it for headphones that
  // were pulled out.
  const unsigned int jack = KCUtils::GetCurrentJackId(KCUtils::GetDeviceID(m_Preferences.GetActiveDevice()));
  if (jack == 0) return KeltoLoopJack::unreadable;
  // Any non-zero id other than kJackHeadphones reads as other.
  return jack == KCUtils::kJackHeadphones ? KeltoLoopJack::headphones : KeltoLoopJack::other;
}

bool KCKeltoLoopImpl::IsPlaybackStarted() {
  // Only a status of exactly 1 counts as started.
  return KCUtils::GetPlaybackStatus(KCUtils::GetDeviceID(KCKeltoVirtualDevice::kDeviceName)) == 1;
}

std::string KCKeltoLoopImpl::GetDefaultDevice() { return KCUtils::GetDeviceName(KCUtils::GetDeviceID("")); }

std::string KCKeltoLoopImpl::SetKeltoDefaultDevice() {
  std::string replaced;
  // The caller gets whatever name this call writes into replaced, or an empty string if it writes
  // none.
  KCUtils::SelectKeltoVirtualAsDefaulDevice(replaced);
  return replaced;
}

// The playback engine's peak CPU figure is passed through unchanged.
std::int32_t KCKeltoLoopImpl::GetAudioCycleCPUUsage() { return m_Playback.GetPeakCPUUsage(); }
