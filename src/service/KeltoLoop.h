// KeltoLoop: the service's core object. It owns the command framework, the
// preferences, the playback engine, the remote-control servant with its
// server and the device-change notification server; its constructor runs the
// start-up sequence (render device, default-device request, device-list
// check, speaker layout, alert device, listeners, volume mirror) and queues
// the start-up commands; afterwards it is the target of every queued command
// and, as the notification server's client, carries the device, volume and
// mute policy (KeltoLoopPolicy.cpp).
//
// Thread contract:
// - Construction, RunCommandFramework and every operation named Serialized...,
//   RegisterDevice, InitPlaybackVolumeContols, SetVolumeOf...Device and
//   Initialize run on the command thread (the thread that serves the queue).
// - The I_AudioDevChangeNotificationClient callbacks run on the audio system's
//   notification thread (also on the command thread during start-up and on
//   the main queue for the deferred volume re-checks); they only queue
//   commands, post broadcasts or stop the output unit.
// - PushCommand and WaitUntilStarted: any thread. WaitUntilStarted blocks
//   until the constructor has finished, so commands queued by remote calls
//   run after the start-up commands.
// - Shutdown (also run by the destructor) must not be called from the command
//   thread: it first ends the command loop (waiting for the command in
//   progress), then removes, in this order, the servant with its socket, the
//   listeners and the playback engine. After it, no queued command and no
//   callback runs any more.
// - The control lists are guarded by a mutex of their own; the volume guards
//   are touched on the command thread only.
#pragma once

#include "CommandQueue.h"
#include "I_AudioDevChangeNotificationClient.h"
#include "I_AudioDevChangeNotificationServer.h"
#include "I_Playback.h"
#include "KCPreferences.h"
#include "KCUtils.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class KCKeltoLoopImpl;

// Nothing in the service throws it; Initialize catches it all the same.
class KCKeltoLoopException {
 public:
  explicit KCKeltoLoopException(std::string message) : m_Message(std::move(message)) {}
  void PrintMessage() const;

 private:
  std::string m_Message;
};

class KeltoLoop : public I_AudioDevChangeNotificationClient {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  // The marker that asks for the virtual device as the default output at
  // start; each user's lies under a name of its own (kelto::host::perUserPath).
  static constexpr const char* kMarkerFile = "/var/tmp/MakeKeltoJkAsDefaultDevice";
  static constexpr const char* kFirstCandidate = "Unknown Device";
  static constexpr unsigned int kAllControls = 0xFFFFFFFFu;
  static constexpr double kMirrorThreshold = 0.005;
  static constexpr std::chrono::microseconds kGuardLength{2000000};
  static constexpr std::chrono::microseconds kEchoWindow{1000};
  static constexpr std::chrono::nanoseconds kRecheckDelay{4000000000};

  // How the core is built. The service uses the defaults.
  struct Setup {
    std::string preferencesFile;  // empty: the user's own file
    // Empty: the service's playback engine (KCPlayback).
    std::function<std::unique_ptr<I_Playback>(KCPreferences&)> makePlayback;
    std::chrono::nanoseconds recheckDelay = kRecheckDelay;
  };

  // The process's one core object, constructed on first use (callers on other
  // threads wait until that construction has finished).
  static KeltoLoop* GetKeltoLoop();

  KeltoLoop();
  explicit KeltoLoop(Setup setup);
  ~KeltoLoop() override;
  KeltoLoop(const KeltoLoop&) = delete;
  KeltoLoop& operator=(const KeltoLoop&) = delete;

  int PushCommand(std::function<void()> command);
  int RunCommandFramework();
  // The last start-up command: starts playback.
  int Initialize();
  // Asks the command loop to end after the command in progress.
  int StopKeltoLoop();
  void WaitUntilStarted();
  void Shutdown();

  // ---- I_AudioDevChangeNotificationClient ----
  void OnSampleRateChanged(int rate) override;
  void OnSampleRateChangedOfKeltoVirtualDevice(int rate) override;
  void OnDefaultDeviceChanged(unsigned int deviceId) override;
  void OnJackChanged(unsigned int jackId) override;
  void OnPlaybackStatusChanged(bool playing) override;
  void OnVolumeChangedOfVirtualDevice(float volume) override;
  void OnVolumeChangedOfPhysicalDevice(unsigned int controlId, float volume) override;
  void OnMuteChangedOfVirtualDevice(unsigned int mute) override;
  void OnMuteChangedOfPhysicalDevice(unsigned int controlId, unsigned int mute) override;
  void OnDeviceListChanged() override;
  void OnDeviceDied() override;

  // ---- policy, command thread ----
  // A new render device was stored: broadcast it and move the mirror to it.
  void RegisterDevice(const std::string& name);
  void InitPlaybackVolumeContols(const std::string& name);
  void SerializedDeviceListChanged();
  void SerializedVolumeChangedOfPhysicalDevice(unsigned int controlId, float volume);
  void SerializedVolumeChangedOfVirtualDevice(float volume);
  void SetVolumeOfVirtualDevice(float volume);
  void SetVolumeOfPhysicalDevice(float volume);
  void SerializedMuteChangedOfVirtualDevice(unsigned int mute);
  void SerializedMuteChangedOfPhysicalDevice(unsigned int mute);
  // Not used by the service itself.
  void CopyVolumeOfPhysicalToVirtual();
  void CopyVolumeOfVirtualToPhysical();
  void LaunchPlugWatch();

  // ---- state, for diagnostics and tests ----
  KCPreferences& Preferences() { return m_Preferences; }
  I_Playback* Playback() { return m_pPlayback.get(); }
  KCKeltoLoopImpl* Servant() { return m_pKeltoLoopImpl.get(); }
  std::size_t PendingCommands() const { return m_CommandFramework.pending(); }
  struct Controls {
    KCUtils::ControlList physicalVolume, virtualVolume, physicalMute, virtualMute;
  };
  Controls CurrentControls() const;

 private:
  // Lets deferred main-queue work find out that the core is gone.
  struct Alive {
    std::mutex mutex;
    KeltoLoop* core = nullptr;
  };

  KCUtils::ControlList PhysicalVolumeControls() const;
  KCUtils::ControlList VirtualVolumeControls() const;
  KCUtils::ControlList PhysicalMuteControls() const;
  KCUtils::ControlList VirtualMuteControls() const;
  static TimePoint Now();
  void ScheduleRecheck(bool physical);

  command_pattern::framework m_CommandFramework;
  KCPreferences m_Preferences;
  std::unique_ptr<I_Playback> m_pPlayback;
  std::unique_ptr<I_AudioDevChangeNotificationServer> m_pAudioDevChangeNotificationServer;
  std::unique_ptr<KCKeltoLoopImpl> m_pKeltoLoopImpl;
  TimePoint m_PhysicalVolumeGuard;
  TimePoint m_VirtualVolumeGuard;
  KCUtils::ControlList m_PhysicalVolumeControls;
  KCUtils::ControlList m_VirtualVolumeControls;
  KCUtils::ControlList m_PhysicalMuteControls;
  KCUtils::ControlList m_VirtualMuteControls;
  mutable std::mutex m_ControlsMutex;

  std::chrono::nanoseconds m_RecheckDelay;
  std::shared_ptr<Alive> m_Alive;
  std::mutex m_StartMutex;
  std::condition_variable m_StartCondition;
  bool m_Started = false;
  std::once_flag m_ShutdownOnce;
};
