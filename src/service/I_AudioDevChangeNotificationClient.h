// What the device-change notification server tells its client: each change
// of the audio system the service follows, already read out. The server calls
// these on the audio system's notification thread; the client moves work to
// its own threads and must tolerate repeated calls for one change.
#pragma once

class I_AudioDevChangeNotificationClient {
 public:
  virtual ~I_AudioDevChangeNotificationClient() {}
  // New nominal rate of the render device.
  virtual void OnSampleRateChanged(int rate) = 0;
  // New nominal rate of the virtual device.
  virtual void OnSampleRateChangedOfKeltoVirtualDevice(int rate) = 0;
  // The new default output device (0xFFFFFFFF when there is none).
  virtual void OnDefaultDeviceChanged(unsigned int deviceId) = 0;
  // The render device's new data source; never 0.
  virtual void OnJackChanged(unsigned int jackId) = 0;
  // Whether the virtual device now runs somewhere.
  virtual void OnPlaybackStatusChanged(bool playing) = 0;
  virtual void OnVolumeChangedOfVirtualDevice(float volume) = 0;
  virtual void OnVolumeChangedOfPhysicalDevice(unsigned int controlId, float volume) = 0;
  virtual void OnMuteChangedOfVirtualDevice(unsigned int mute) = 0;
  virtual void OnMuteChangedOfPhysicalDevice(unsigned int controlId, unsigned int mute) = 0;
  // The audio system's device list changed.
  virtual void OnDeviceListChanged() = 0;
  // The render device is no longer alive.
  virtual void OnDeviceDied() = 0;
};
