// KCKeltoLoopImpl: the service's end of the remote-control interface. It owns
// the server on the interface's Unix-domain socket and is the servant the
// server calls. Setters never change anything on the server thread: each
// queues its change as a command for the command thread and answers 0 at
// once. Queries answer on the server thread from the preferences in memory
// and from the audio system.
//
// Thread contract:
// - Construction and destruction on the command thread's owner (the core
//   object); the destructor stops the server (never call it from inside a
//   servant member).
// - The I_KeltoLoop members run on the server's thread. Setters first wait
//   until the core object has finished its start-up, so their commands queue
//   behind the start-up commands.
// - The Serialized... operations run on the command thread only.
// - SetKeltoDefaultDevice changes the system's default output at once, on the
//   calling thread (the server thread, or the command thread at start-up).
//
// Each setting has at most one change waiting in the command queue: a setter
// whose change is still queued only replaces the value that change will
// apply, so a client that calls faster than playback restarts cannot grow the
// queue or make the service replay every step. Names of devices that do not
// exist and buffer sizes the device in use does not accept are refused at
// once with kRefused.
//
// A setter that would change a stored value first checks that the
// preferences can be saved; when they cannot, a device or buffer size is not
// changed at all and the answer says why (kKeltoLoopNotKept,
// kKeltoLoopDiskFull), and mute, capture and bypass are still queued (they
// act until the service stops) with that answer, so no caller takes a change
// that will be lost for a kept one.
#pragma once

#include "I_KeltoLoop.h"
#include "I_Playback.h"
#include "KCPreferences.h"
#include "KeltoLoopRemoteServer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KeltoLoop;

class KCKeltoLoopImpl : public I_KeltoLoop {
 public:
  // A setter's answer for a value the service cannot take.
  static constexpr std::int32_t kRefused = kKeltoLoopRefused;

  // Starts serving; a server that cannot start is logged and the service
  // runs on without a remote interface.
  KCKeltoLoopImpl(KCPreferences& preferences, I_Playback& playback, KeltoLoop& core);
  ~KCKeltoLoopImpl() override;

  KCKeltoLoopImpl(const KCKeltoLoopImpl&) = delete;
  KCKeltoLoopImpl& operator=(const KCKeltoLoopImpl&) = delete;

  // ---- I_KeltoLoop (server thread) ----
  std::vector<std::string> GetListOfRenderDevices() override;
  std::int32_t SetRenderDevice(std::string name) override;
  KeltoVirtualDriverSettings GetCurrentSettings() override;
  std::int32_t SetBufferSize(std::uint16_t frames) override;
  std::int32_t SetMute(bool mute) override;
  std::int32_t SetRecordToFile(bool record) override;
  bool IsJackInserted() override;
  KeltoLoopJack ReadJack() override;
  bool IsPlaybackStarted() override;
  std::int32_t SetBypassAPOProcessing(bool bypass) override;
  std::string GetDefaultDevice() override;
  std::string SetKeltoDefaultDevice() override;
  std::int32_t GetAudioCycleCPUUsage() override;

  // ---- commands (command thread); their statuses are only logged ----
  std::int32_t SerializedSetRenderDevice(std::string name, bool userChoice);
  std::int32_t SerializedSetBufferSize(std::uint16_t frames);
  std::int32_t SerializedSetMute(bool mute);
  std::int32_t SerializedSetBypassAPOProcessing(bool bypass);
  std::int32_t SerializedSetRecordToFile(bool record);

  bool IsServing() const { return m_Server && m_Server->IsRunning(); }

 private:
  // The one queued change of a setting and the value it will apply.
  template <typename T>
  struct PendingChange {
    bool queued = false;
    T value{};
  };

  void Queue(std::function<void()> command);
  template <typename T, typename Apply>
  void QueueLatest(PendingChange<T>& slot, T value, Apply apply);
  // Whether the device in use takes a buffer of this many frames (0 stands
  // for the engine's default); true when the device states no range.
  static bool DeviceTakesBufferSize(const std::string& device, std::uint16_t frames);
  // 0 when the preferences can be saved, else kKeltoLoopNotKept or
  // kKeltoLoopDiskFull, logged with the cause for `setter`.
  std::int32_t CheckPreferencesCanBeSaved(const char* setter) const;

  KCPreferences& m_Preferences;
  I_Playback& m_Playback;
  KeltoLoop& m_Core;
  std::unique_ptr<KeltoLoopRemoteServer> m_Server;

  std::mutex m_PendingMutex;
  PendingChange<std::string> m_PendingDevice;
  PendingChange<std::uint16_t> m_PendingBufferSize;
  PendingChange<bool> m_PendingMute;
  PendingChange<bool> m_PendingRecordToFile;
  PendingChange<bool> m_PendingBypass;
};
