// Watches the audio system for what the service reacts to (the rates, levels
// and mute states of both the render device and the virtual device, the default
// output device, the render device's data source, whether anything plays into
// the virtual device, the device list, the render device dying) and forwards
// each, already read out, to its client. The server holds no policy.
//
// Thread contract: construction, RegisterDeviceNotifications and destruction
// run on the command thread; RegisterDeviceNotifications may also be called
// by the client from inside a callback (on the notification thread).
// RegisterClient may be called from any thread. The listeners run on the
// audio system's notification thread and call the client there. A listener
// reads one consistent snapshot of the device ids and control lists, never a
// list that is being replaced, and no lock is held while the client runs.
// After the destructor returns, the client is not called again (when the
// destructor runs off the notification thread).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "I_AudioDevChangeNotificationServer.h"
#include "audio_hal.h"

class KCAudioDevChangeNotificationServer : public I_AudioDevChangeNotificationServer {
 public:
  // Registers the listeners of `deviceName` (the render device), of the
  // virtual device and of the system object. With forwardDefaultDevice false,
  // changes of the default output device are not forwarded.
  KCAudioDevChangeNotificationServer(const std::string& deviceName, I_AudioDevChangeNotificationClient* client,
                                     bool forwardDefaultDevice);
  ~KCAudioDevChangeNotificationServer() override;
  KCAudioDevChangeNotificationServer(const KCAudioDevChangeNotificationServer&) = delete;
  KCAudioDevChangeNotificationServer& operator=(const KCAudioDevChangeNotificationServer&) = delete;

  int RegisterDeviceNotifications(const std::string& deviceName) override;
  void RegisterClient(I_AudioDevChangeNotificationClient* client) override;

  // What the listeners currently work with (for diagnostics and tests).
  struct Devices {
    std::uint32_t renderDeviceId = 0;  // 0 until a registration succeeded
    std::uint32_t virtualDeviceId = 0xFFFFFFFFu;
    std::vector<std::uint32_t> renderVolumeControls;
    std::vector<std::uint32_t> virtualVolumeControls;
    std::vector<std::uint32_t> renderMuteControls;
    std::vector<std::uint32_t> virtualMuteControls;
  };
  Devices CurrentDevices() const;
  std::string RenderDeviceName() const;

 private:
  enum class Kind { rateRender, rateVirtual, volumeRender, volumeVirtual, muteRender, muteVirtual, jack, playback, alive };
  struct Installed {
    std::uint32_t object;
    kelto::host::hal::PropertyAddress address;
    kelto::host::hal::PropertyListener proc;
    Kind kind;
  };
  struct Snapshot {
    I_AudioDevChangeNotificationClient* client;
    std::shared_ptr<const Devices> devices;
    bool forwardDefaultDevice;
  };

  static void SampleRateListener(std::uint32_t object, std::uint32_t count,
                                 const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void VolumeListener(std::uint32_t object, std::uint32_t count,
                             const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void MuteListener(std::uint32_t object, std::uint32_t count,
                           const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void DefaultOutputListener(std::uint32_t object, std::uint32_t count,
                                    const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void JackListener(std::uint32_t object, std::uint32_t count,
                           const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void PlaybackStatusListener(std::uint32_t object, std::uint32_t count,
                                     const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void DeviceAliveListener(std::uint32_t object, std::uint32_t count,
                                  const kelto::host::hal::PropertyAddress* addresses, void* context);
  static void DeviceListListener(std::uint32_t object, std::uint32_t count,
                                 const kelto::host::hal::PropertyAddress* addresses, void* context);

  Snapshot Take() const;
  void AddDeviceListener(std::uint32_t object, const kelto::host::hal::PropertyAddress& address,
                         kelto::host::hal::PropertyListener proc, Kind kind, int* status);
  void RemoveDeviceListeners();

  I_AudioDevChangeNotificationClient* m_pAudioDevChangeNotificationClient;
  std::string m_RenderDeviceName;
  std::shared_ptr<const Devices> m_Devices;  // replaced whole, never changed in place
  const bool m_ForwardDefaultDevice;
  std::vector<Installed> m_Installed;  // per-device listeners now in place
  bool m_DefaultOutputListening = false;
  bool m_DeviceListListening = false;
  bool m_Closing = false;
  mutable std::mutex m_Mutex;  // guards every field above; held only around listener adds, never while calling the client
};
