// The core object as client of the device-change notification server: which
// device the service plays to when the chosen one is missing, which changes
// reach the playback engine, how volume and mute are mirrored between the
// device in use and the virtual device, and when the app hears of changes to
// the jack, the default device, the render device and playback.
#include "KeltoLoop.h"

#include "KCKeltoLoopImpl.h"
#include "KCKeltoVirtualDevice.h"
#include "ServiceLog.h"
#include "dispatch.h"

#include <cmath>

namespace {

// Two volumes count as equal when they differ by at most kMirrorThreshold after widening to
// double. For example, 0.500 and 0.504 are close, so neither device is rewritten, while 0.500 and
// 0.510 are not.
bool Close(float a, float b) { return static_cast<double>(std::fabs(a - b)) <= KeltoLoop::kMirrorThreshold; }

}  // namespace

// ---- callbacks (notification thread) ---------------------------------------------------

void KeltoLoop::OnSampleRateChanged(int rate) {
  // Callbacks that touch the playback engine or the control lists only queue the work. It then
  // runs on the command thread, after every command already queued.
  PushCommand([this, rate] { m_pPlayback->OnSampleRateChanged(rate); });
}

void KeltoLoop::OnSampleRateChangedOfKeltoVirtualDevice(int rate) {
  PushCommand([this, rate] { m_pPlayback->OnSampleRateChangedOfKeltoVirtualDevice(rate); });
}

void KeltoLoop::OnDefaultDeviceChanged(unsigned int deviceId) {
  PushCommand([this, deviceId] { m_pPlayback->OnDefaultDeviceChanged(deviceId); });
  // The broadcast leaves at once from the calling thread, while the engine sees the change only
  // when the queued command runs. The app can therefore hear of it first.
  KCUtils::SendDefaultDeviceChangedNotification(deviceId);
}

void KeltoLoop::OnJackChanged(unsigned int jackId) {
  KCUtils::SendPlugWatchNotification(jackId);
  // The device's controls can differ between headphones and speakers. The
  // lists and listeners are rebuilt on the command thread, where every other
  // change of them happens, for the device in use when the command runs.
  PushCommand([this] {
    // The device is read when the command runs, not when the jack changed. A render-device switch
    // queued earlier is therefore the one whose controls get rebuilt.
    const std::string device = m_Preferences.m_ActiveDevice;
    InitPlaybackVolumeContols(device);
  });
}

// Nothing is serialised here: a playback status change only goes out as a broadcast.
void KeltoLoop::OnPlaybackStatusChanged(bool playing) { KCUtils::SendPlaybackStatusNotification(playing); }

void KeltoLoop::OnVolumeChangedOfVirtualDevice(float volume) {
  PushCommand([this, volume] { SerializedVolumeChangedOfVirtualDevice(volume); });
}

void KeltoLoop::OnVolumeChangedOfPhysicalDevice(unsigned int controlId, float volume) {
  PushCommand([this, controlId, volume] { SerializedVolumeChangedOfPhysicalDevice(controlId, volume); });
}

void KeltoLoop::OnMuteChangedOfVirtualDevice(unsigned int mute) {
  PushCommand([this, mute] { SerializedMuteChangedOfVirtualDevice(mute); });
}

// The control id is dropped, because the mirror reads and writes the whole mute list rather than
// one control.
void KeltoLoop::OnMuteChangedOfPhysicalDevice(unsigned int, unsigned int mute) {
  PushCommand([this, mute] { SerializedMuteChangedOfPhysicalDevice(mute); });
}

void KeltoLoop::OnDeviceListChanged() {
  PushCommand([this] { SerializedDeviceListChanged(); });
}

void KeltoLoop::OnDeviceDied() {
  // Output is stopped on the calling thread instead of through the queue, so it halts even while a
  // command is in progress. Nothing happens when no engine is set.
  if (m_pPlayback) m_pPlayback->EmergencyThreadSafeStop();
}

// ---- command thread --------------------------------------------------------------------

void KeltoLoop::RegisterDevice(const std::string& name) {
  KCUtils::SendRenderDeviceChangedNotification(KCUtils::GetDeviceID(name));
  InitPlaybackVolumeContols(name);
}

void KeltoLoop::InitPlaybackVolumeContols(const std::string& name) {
  // Listeners for the named device are registered before its controls are read.
  if (m_pAudioDevChangeNotificationServer) m_pAudioDevChangeNotificationServer->RegisterDeviceNotifications(name);

  KCUtils::ControlList volume = KCUtils::GetOutputControls(KCUtils::GetDeviceID(name), KCUtils::kVolumeControlClass);
  // The loudest of the device's volume controls stands for the whole device.
  const float physicalVolume = KCUtils::GetMaxVolumeOfPhysicalDevice(volume);
  {
    std::lock_guard<std::mutex> lock(m_ControlsMutex);
    // The swap happens under the mutex because other threads copy these lists: CurrentControls and
    // the deferred re-checks on the main queue.
    m_PhysicalVolumeControls = std::move(volume);
  }
  // Going through the callback queues the mirror as a separate command with the usual guard
  // checks. kAllControls marks a change of the device as a whole.
  OnVolumeChangedOfPhysicalDevice(kAllControls, physicalVolume);

  KCUtils::ControlList mute = KCUtils::GetOutputControls(KCUtils::GetDeviceID(name), KCUtils::kMuteControlClass);
  const unsigned int physicalMute = KCUtils::GetMuteOfPhysicalDevice(mute);
  {
    std::lock_guard<std::mutex> lock(m_ControlsMutex);
    m_PhysicalMuteControls = std::move(mute);
  }
  const KCUtils::ControlList virtualMute = VirtualMuteControls();
  // Any muted control counts as muted on both sides here.
  if (physicalMute != KCUtils::GetMuteOfPhysicalDevice(virtualMute))
    KCUtils::SetMuteOfKeltoVirtualDevice(virtualMute, physicalMute);
}

void KeltoLoop::SerializedDeviceListChanged() {
  // Copies are taken here because SerializedSetRenderDevice may change the preferences while these
  // values are still in use.
  const std::string chosen = m_Preferences.m_Device;
  const std::string active = m_Preferences.m_ActiveDevice;
  // The user's device wins as soon as it is back.
  if (chosen != active && KCUtils::GetDeviceID(chosen) != KCUtils::kNoDevice) {
    m_pKeltoLoopImpl->SerializedSetRenderDevice(chosen, false);
    return;
  }
  // The device in use is still present, so it is kept.
  if (KCUtils::GetDeviceID(active) != KCUtils::kNoDevice) return;

  // Fallback order: the newest history entry that is present, else kFirstCandidate if present,
  // else the built-in output. With history {A, B, C} and only A present, A is chosen.
  std::string candidate = kFirstCandidate;
  const std::vector<std::string> history = m_Preferences.m_DeviceHistory;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (KCUtils::GetDeviceID(*it) != KCUtils::kNoDevice) {
      candidate = *it;
      break;
    }
  }
  if (KCUtils::GetDeviceID(candidate) == KCUtils::kNoDevice)
    candidate = KCUtils::GetDeviceName(KCUtils::GetBuiltInOutputDeviceId());
  m_pKeltoLoopImpl->SerializedSetRenderDevice(candidate, false);
}

void KeltoLoop::SetVolumeOfVirtualDevice(float volume) {
  // The guard is stamped before the write. It is set to the write time plus kGuardLength and is
  // read by SerializedVolumeChangedOfVirtualDevice.
  m_VirtualVolumeGuard = Now() + kGuardLength;
  KCUtils::SetVolumeOfKeltoVirtualDevice(VirtualVolumeControls(), volume);
}

void KeltoLoop::SetVolumeOfPhysicalDevice(float volume) {
  m_PhysicalVolumeGuard = Now() + kGuardLength;
  KCUtils::SetVolumeOfPhysicalDevice(PhysicalVolumeControls(), volume);
}

void KeltoLoop::SerializedVolumeChangedOfPhysicalDevice(unsigned int, float) {
  // Both sides are read anew and the reported values are ignored, so a re-check with kAllControls
  // behaves the same as a real event.
  const float physical = KCUtils::GetMaxVolumeOfPhysicalDevice(PhysicalVolumeControls());
  const float virt = KCUtils::GetVolumeOfKeltoVirtualDevice(VirtualVolumeControls());
  if (Close(physical, virt)) return;
  // Right after a write the difference is negative. With a write at t=10 s the guard is 12 s: a
  // change at 11 s gives -1 s, which is below the 1 ms window, so a re-check is scheduled; at 12.5
  // s it gives 0.5 s, so the value is mirrored.
  if (Now() - m_PhysicalVolumeGuard < kEchoWindow) {
    // Most likely the echo of our own write: look again later.
    ScheduleRecheck(true);
    return;
  }
  SetVolumeOfVirtualDevice(physical);
}

void KeltoLoop::SerializedVolumeChangedOfVirtualDevice(float volume) {
  const float physical = KCUtils::GetMaxVolumeOfPhysicalDevice(PhysicalVolumeControls());
  const float virt = KCUtils::GetVolumeOfKeltoVirtualDevice(VirtualVolumeControls());
  if (Close(physical, virt)) return;
  if (Now() - m_VirtualVolumeGuard < kEchoWindow) {
    ScheduleRecheck(false);
    return;
  }
  // Unlike the physical path, this writes the reported volume rather than the value just read.
  SetVolumeOfPhysicalDevice(volume);
}

void KeltoLoop::ScheduleRecheck(bool physical) {
  std::shared_ptr<Alive> alive = m_Alive;
  // The block keeps its own share of m_Alive instead of this, so it can still run once the core is
  // gone and find core null. The delay comes from Setup.
  kelto::host::dispatch::mainQueue().after(m_RecheckDelay, [alive, physical] {
    std::lock_guard<std::mutex> lock(alive->mutex);
    KeltoLoop* core = alive->core;
    if (core == nullptr) return;
    // The current volume is read again and fed back through the callback. A change that is again
    // inside the guard therefore schedules a further re-check.
    if (physical)
      core->OnVolumeChangedOfPhysicalDevice(kAllControls,
                                            KCUtils::GetMaxVolumeOfPhysicalDevice(core->PhysicalVolumeControls()));
    else
      core->OnVolumeChangedOfVirtualDevice(KCUtils::GetVolumeOfKeltoVirtualDevice(core->VirtualVolumeControls()));
  });
}

void KeltoLoop::SerializedMuteChangedOfVirtualDevice(unsigned int mute) {
  const KCUtils::ControlList physical = PhysicalMuteControls();
  // Writing only on a difference keeps an equal value from producing a notification on the other
  // side that would bounce back.
  if (KCUtils::GetMuteOfPhysicalDevice(physical) != mute) KCUtils::SetMuteOfPhysicalDevice(physical, mute);
}

void KeltoLoop::SerializedMuteChangedOfPhysicalDevice(unsigned int mute) {
  const KCUtils::ControlList virt = VirtualMuteControls();
  if (KCUtils::GetMuteOfKeltoVirtualDevice(virt) != mute) KCUtils::SetMuteOfKeltoVirtualDevice(virt, mute);
}

void KeltoLoop::CopyVolumeOfPhysicalToVirtual() {
  // These copies go through the callbacks, so they run as queued commands and pass the same
  // closeness and guard checks.
  OnVolumeChangedOfPhysicalDevice(kAllControls, KCUtils::GetMaxVolumeOfPhysicalDevice(PhysicalVolumeControls()));
}

void KeltoLoop::CopyVolumeOfVirtualToPhysical() {
  OnVolumeChangedOfVirtualDevice(KCUtils::GetVolumeOfKeltoVirtualDevice(VirtualVolumeControls()));
}

void KeltoLoop::LaunchPlugWatch() {
  // The jack id of the device in use is handed to the launched app.
  const unsigned int jack = KCUtils::GetCurrentJackId(KCUtils::GetDeviceID(m_Preferences.GetActiveDevice()));
  KCUtils::LaunchApplication(KCUtils::GetExecutablePath() + "/PlugWatch.app", jack);
}
